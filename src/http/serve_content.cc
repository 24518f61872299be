/*
 * Serves a document of known size over HTTP, with conditional requests, byte ranges and a guess at
 * the content type. The two entry points that take a body in memory go through one helper, which
 * settles the type and wraps the body in a reader; callers with another source bring their own
 * reader. The common path sets the validators, tests the preconditions, then resolves the ranges,
 * and ends in 200, 206, 304, 412 or 416. Headers are complete before the status is written, and
 * body bytes follow only when the method is not HEAD.
 */
#include "http/serve_content.h"

#include <charconv>
#include <random>
#include <vector>

#include "http/status.h"

namespace vt::http {
namespace {

// Kept as start and length, while Content-Range names the last byte inclusively: start 0 and
// length 500 of 1234 gives "bytes 0-499/1234".
struct ByteRange {
  long long start = 0;
  long long length = 0;
  std::string ContentRange(long long size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// Both failures are answered with 416, but only kNoOverlap also tells the client the document's
// size.
enum class RangeResult { kOk, kInvalid, kNoOverlap };

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be one number, so "5x" and values too large for long long fail. from_chars
// accepts a minus sign, hence the sign test: in "--5" the suffix reads as -5 and is refused.
// `*out` may have been written even on failure.
bool ParseNonNegative(std::string_view s, long long* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && *out >= 0;
}

// Appends the satisfiable ranges in request order: "bytes=0-99,-50" on 200 bytes gives {0,100} and
// {150,50}. One malformed item spoils the whole header, whereas one beyond the end is merely
// skipped. A list without items returns kOk with nothing appended, and the caller then sends the
// full document. On kInvalid, `out` may hold ranges read earlier.
RangeResult ParseRange(std::string_view header, long long size, std::vector<ByteRange>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  const std::string_view specs = header.substr(kPrefix.size());
  bool no_overlap = false;
  // The last item moves pos to size + 1, which ends the loop. A trailing comma leaves pos equal to
  // size, where substr is still valid and yields an empty item.
  for (size_t pos = 0; pos <= specs.size();) {
    size_t comma = specs.find(',', pos);
    if (comma == std::string_view::npos) comma = specs.size();
    const std::string_view spec = TrimBlanks(specs.substr(pos, comma - pos));
    pos = comma + 1;
    if (spec.empty()) continue;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    const std::string_view first = TrimBlanks(spec.substr(0, dash));
    const std::string_view last = TrimBlanks(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-N": the last N bytes.
      long long n = 0;
      if (!ParseNonNegative(last, &n)) return RangeResult::kInvalid;
      if (n == 0) {
        no_overlap = true;  // an empty suffix selects nothing
        continue;
      }
      // A suffix longer than the document means all of it: on 100 bytes "-30" gives start 70, and
      // "-500" gives start 0.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      long long start = 0;
      if (!ParseNonNegative(first, &start)) return RangeResult::kInvalid;
      if (start >= size) {
        no_overlap = true;  // begins after the end of the document
        continue;
      }
      r.start = start;
      if (last.empty()) {
        r.length = size - start;
      } else {
        long long end = 0;
        // A reversed range such as "9-5" is a syntax error, not a range without overlap.
        if (!ParseNonNegative(last, &end) || start > end) return RangeResult::kInvalid;
        // The end is inclusive and cut to the last byte: "90-500" on 100 bytes becomes 90 to 99,
        // length 10.
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    out->push_back(r);
  }
  // One usable range is enough to ignore the others that missed the document.
  if (no_overlap && out->empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// Whether an If-None-Match / If-Match list names `etag` ("*" names every one). Weak
// comparison for If-None-Match, strong for If-Match.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  if (etag.empty()) return false;
  auto strip_weak = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (tag == "*") return true;
    // Weakly, W/"a" and "a" are equal; strongly, a W/ on either side rules out a match, even
    // between identical tags.
    if (weak) {
      if (strip_weak(tag) == strip_weak(etag)) return true;
    } else if (tag.substr(0, 2) != "W/" && etag.substr(0, 2) != "W/" && tag == etag) {
      return true;
    }
  }
  return false;
}

// Whether a date header's second is at or after `modtime` (HTTP dates have whole seconds).
bool NotModifiedSince(const std::string* header, base::Time modtime, bool* present) {
  *present = false;
  // A zero time or the epoch second stands for an unknown modification time. `*present` stays
  // false here and for an unreadable date, so the caller can tell "no usable date" from "modified
  // since".
  if (header == nullptr || modtime.IsZero() || modtime.Unix() == 0) return false;
  auto t = ParseHTTPDate(*header);
  if (!t) return false;
  *present = true;
  return modtime.Unix() <= t->Unix();
}

// A 304 has no body, so the headers describing one are removed, and this must happen before
// WriteHeader. With an Etag set, Last-Modified is dropped too, as the tag is the more exact
// validator.
void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Thirty hex digits carry 120 random bits, so a clash with the document's bytes is not to be
// expected; the body is not searched for one. The generator is seeded once per thread and needs no
// lock.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 30; ++i) out += kHex[rng() & 15];
  return out;
}

// The part header of one range in a multipart/byteranges body.
std::string PartHeader(bool first, const std::string& boundary, const ByteRange& r,
                       std::string_view type, long long size) {
  // The line break before a delimiter belongs to the delimiter, not to the part before it. The
  // first part has no predecessor and goes without.
  std::string h = first ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: " + r.ContentRange(size) + "\r\n";
  if (!type.empty()) {
    h += "Content-Type: ";
    h += type;
    h += "\r\n";
  }
  h += "\r\n";
  return h;
}

}  // namespace

namespace {

// The type is the caller's, else the one already on the reply, else a guess from the first bytes.
// `kept` selects WriteStatic over Write for the body pieces and changes nothing else.
void ServeBody(ResponseWriter& w, const Request& r, std::string_view content_type,
               std::string_view body, base::Time modtime, std::string_view etag, bool kept) {
  std::string type(content_type);
  if (type.empty()) type = w.header().Get("Content-Type");
  if (type.empty()) type = DetectContentType(body.substr(0, 512));
  ServeContentFrom(w, r, type, static_cast<long long>(body.size()), modtime, etag,
                   [body, kept](ResponseWriter& out, long long offset, long long length) {
                     const auto part =
                         body.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
                     // The result tells the multipart loop whether to go on to the next part.
                     return (kept ? out.WriteStatic(part) : out.Write(part)).has_value();
                   });
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view content_type,
                  std::string_view body, base::Time modtime, std::string_view etag) {
  ServeBody(w, r, content_type, body, modtime, etag, false);
}

void ServeStaticContent(ResponseWriter& w, const Request& r, std::string_view content_type,
                        std::string_view body, base::Time modtime, std::string_view etag) {
  ServeBody(w, r, content_type, body, modtime, etag, true);
}

// `size` must be the full length of what `read` can deliver, since the ranges are cut to it and
// Content-Length is computed from it. `read` is called only after the head is written, and never
// for HEAD. The content type is used as given, without guessing.
void ServeContentFrom(ResponseWriter& w, const Request& r, std::string_view content_type,
                      long long size, base::Time modtime, std::string_view etag,
                      const ContentReader& read) {
  Headers& h = w.header();
  const bool has_modtime = !modtime.IsZero() && modtime.Unix() != 0;
  // The validators are set before the preconditions so that the early replies can carry them.
  if (has_modtime) h.Set("Last-Modified", FormatHTTPDate(modtime));
  if (!etag.empty()) h.Set("Etag", etag);

  // Preconditions, in the order HTTP gives them.
  bool present = false;
  // If-Match takes precedence: when it is there, If-Unmodified-Since is not looked at, even if the
  // tag matched.
  if (const std::string* im = r.headers.Find("If-Match")) {
    if (!ETagListMatches(*im, etag, false)) {
      w.WriteHeader(412);
      return;
    }
  } else if (const std::string* ius = r.headers.Find("If-Unmodified-Since");
             ius != nullptr && has_modtime) {
    // `present` keeps an unreadable date from counting as a failed condition; only a valid date
    // earlier than modtime gives 412.
    if (!NotModifiedSince(ius, modtime, &present) && present) {
      w.WriteHeader(412);
      return;
    }
  }
  // If-None-Match likewise displaces If-Modified-Since: a tag that differs means a full reply,
  // whatever the date says.
  if (const std::string* inm = r.headers.Find("If-None-Match")) {
    if (ETagListMatches(*inm, etag, true)) {
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        // For other methods a match means the condition failed, and 304 would make no sense.
        w.WriteHeader(412);
      }
      return;
    }
  } else if (IsGetOrHead(r) &&
             NotModifiedSince(r.headers.Find("If-Modified-Since"), modtime, &present)) {
    WriteNotModified(w);
    return;
  }

  const std::string type(content_type);
  h.Set("Content-Type", type);
  h.Set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  const std::string* range_header = IsGetOrHead(r) ? r.headers.Find("Range") : nullptr;
  if (range_header != nullptr) {
    // If-Range: the ranges count only while the document is the one the client has.
    if (const std::string* ir = r.headers.Find("If-Range")) {
      bool valid = false;
      if (!ir->empty() && (ir->front() == '"' || ir->substr(0, 2) == "W/")) {
        // Needs a strong match, because pieces of two merely equivalent versions cannot be joined
        // byte for byte.
        valid = ir->substr(0, 2) != "W/" && !etag.empty() && *ir == etag;
      } else if (auto t = ParseHTTPDate(*ir); t && has_modtime) {
        // The second must be equal, not just at or after modtime as with If-Modified-Since.
        valid = t->Unix() == modtime.Unix();
      }
      // A stale validator is no error: the Range is ignored and the whole document is sent with
      // 200.
      if (!valid) range_header = nullptr;
    }
  }
  if (range_header != nullptr) {
    switch (ParseRange(*range_header, size, &ranges)) {
      case RangeResult::kOk:
        break;
      case RangeResult::kNoOverlap:
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        PlainError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeResult::kInvalid:
        PlainError(w, "invalid range", 416);
        return;
    }
    // Overlaps count twice: "bytes=0-99,0-99" on 100 bytes sums to 200, so the list is emptied and
    // control falls through to the 200 reply.
    long long sum = 0;
    for (const auto& br : ranges) sum += br.length;
    // Ranges that add up to more than the document are not worth honouring.
    if (sum > size) ranges.clear();
  }

  if (ranges.size() == 1) {
    const ByteRange& br = ranges[0];
    h.Set("Content-Range", br.ContentRange(size));
    h.Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (r.method != "HEAD") (void)read(w, br.start, br.length);
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    // The part headers are built ahead of the body because Content-Length must include them and
    // the closing delimiter before the head goes out. HEAD reports the same total.
    std::vector<std::string> part_headers;
    long long total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      part_headers.push_back(PartHeader(i == 0, boundary, ranges[i], type, size));
      total += static_cast<long long>(part_headers.back().size()) + ranges[i].length;
    }
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    total += static_cast<long long>(closing.size());
    // Replaces the document's own type, which now stands in the part headers.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.Set("Content-Length", std::to_string(total));
    w.WriteHeader(206);
    if (r.method == "HEAD") return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The length is already promised, so after a failed write nothing more can usefully be sent.
      if (!w.Write(part_headers[i])) return;
      if (!read(w, ranges[i].start, ranges[i].length)) return;
    }
    w.Append(closing);
    return;
  }
  // Reached without a Range, with one set aside by If-Range, and when the list came out empty.
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)read(w, 0, size);
}

// Looks at no more than 512 bytes, and the first hit wins: markup, XML, fixed signatures, WebP,
// then text against binary. White space is skipped for the markup and XML tests only; signatures
// must begin at the first byte.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  // Markup: skip leading white space, then a tag name followed by a blank or ">".
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kHTML) {
    // Demands a byte after the tag, which also keeps the read of `next` in bounds.
    if (text.size() <= tag.size()) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) {
      char c = text[i];
      // Only the input is raised to upper case, so entries in kHTML must be written in upper case.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == tag[i];
    }
    // The byte after the tag keeps "<B" from matching "<BODY>" or "<BLOCKQUOTE>".
    const char next = text[tag.size()];
    if (same && (next == ' ' || next == '>')) return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view prefix;
    const char* type;
  };
  // A view made from a plain literal ends at its first zero byte, so signatures containing one
  // state their length.
  static constexpr Signature kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& s : kSignatures) {
    if (starts(s.prefix)) return s.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk size and are not compared. The length test comes first
  // because substr(8, 6) throws on data shorter than 8 bytes.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  for (char c : data) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `<= 0x08` test,
    // turning UTF-8 text into binary. Tab, line feed, form feed, carriage return and escape are
    // let through as text.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty data also ends here.
  return "text/plain; charset=utf-8";
}

}  // namespace vt::http
