/*
 * Splits a form upload into parts, either from a complete body or from pieces as they arrive. Both
 * parsers walk the same grammar: boundary, end of the boundary line, header block, content, next
 * boundary. They share ParsePartHead, which in turn relies on HeaderParam for the field and file
 * names. The whole-body parser tracks a position in the body, while the reader keeps a state and a
 * buffer from which it erases what it has handled. Checks must stay in the same order in both, or
 * the same bad body would give different messages.
 */
#include "http/multipart.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace vt::http {
namespace {

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const base::Error Malformed(std::string what) {
  return base::InvalidArgument("multipart: " + what);
}

// The head of one part from its header block (without the blank line that ends it).
base::Result<FormPart> ParsePartHead(std::string_view head) {
  FormPart part;
  // Splitting at "\n" and then dropping one trailing "\r" takes both CRLF and bare LF line ends
  // within the block.
  for (const auto& line : base::Split(head, '\n')) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    const size_t colon = l.find(':');
    // A colon at position 0 would mean an empty header name, so it is refused like a missing
    // colon.
    if (colon == std::string_view::npos || colon == 0) {
      return base::InvalidArgument("multipart: malformed part header");
    }
    part.headers.Add(std::string(TrimBlank(l.substr(0, colon))),
                     std::string(TrimBlank(l.substr(colon + 1))));
  }
  const std::string disposition = part.headers.Get("Content-Disposition");
  part.name = HeaderParam(disposition, "name");
  // is_file follows the presence of the parameter, not its value: filename="" still marks a file,
  // as when a browser form is sent with no file chosen.
  part.filename = HeaderParam(disposition, "filename", &part.is_file);
  return part;
}

}  // namespace

std::string HeaderParam(std::string_view value, std::string_view key, bool* found) {
  if (found != nullptr) *found = false;
  // What precedes the first ";" is the main value, such as form-data, and is never matched against
  // the key.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return "";
    const std::string_view k = TrimBlank(value.substr(pos, eq - pos));
    size_t i = eq + 1;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // The backslash is dropped and the next character taken literally, so an escaped quote
        // does not end the value: "a \"q\".txt" in escaped form yields a "q".txt.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      // The search resumes at the closing quote, so a ";" inside the quotes does not split the
      // value: boundary="a b;c" gives a b;c.
      pos = value.find(';', i);
    } else {
      const size_t end = value.find(';', i);
      // Without another ";" the value runs to the end, and pos becomes npos, which ends the loop.
      v = std::string(TrimBlank(value.substr(i, end == std::string_view::npos ? end : end - i)));
      pos = end;
    }
    // The first parameter with a matching name wins; later duplicates are not looked at.
    if (base::EqualFoldAscii(k, key)) {
      if (found != nullptr) *found = true;
      return v;
    }
  }
  return "";
}

base::Result<std::string> MultipartBoundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  const std::string_view media = TrimBlank(content_type.substr(0, semi));
  if (!base::EqualFoldAscii(media, "multipart/form-data")) {
    return base::InvalidArgument("request Content-Type isn't multipart/form-data");
  }
  bool found = false;
  std::string boundary = HeaderParam(content_type, "boundary", &found);
  // An empty boundary would reduce the delimiter to a bare "--", which ordinary content can easily
  // contain.
  if (!found || boundary.empty() || boundary.size() > 200) {
    return base::InvalidArgument("no multipart boundary param in Content-Type");
  }
  return boundary;
}

base::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                   size_t max_parts) {
  const std::string dash = "--" + std::string(boundary);
  // The line break before a boundary belongs to the delimiter, so it is not counted as part
  // content.
  const std::string delimiter = "\r\n" + dash;
  // The first boundary line opens the body or follows a preamble line.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    const size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return Malformed("first boundary not found");
    pos = at + delimiter.size();
  }
  std::vector<FormPart> parts;
  for (;;) {
    // After a boundary: "--" closes the body, else blanks and a line break open a part.
    if (body.substr(pos, 2) == "--") return parts;
    // Checked after the closing "--", so a body with exactly max_parts parts passes and only the
    // opening of one more fails.
    if (parts.size() >= max_parts) {
      return Malformed("too many parts (max " + std::to_string(max_parts) + ")");
    }
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Malformed("boundary line not ended");
    pos += 2;

    const size_t head_end = body.find("\r\n\r\n", pos);
    FormPart part;
    // A line break right here means an empty header block. It has to be recognised first, since
    // the "\r\n\r\n" found above may then lie inside the content. For "--b\r\n\r\nno headers", pos
    // is 5 and the content starts at 7.
    const bool no_headers = body.substr(pos, 2) == "\r\n";
    if (!no_headers && head_end == std::string_view::npos)
      return Malformed("part header not ended");
    const std::string_view head =
        no_headers ? std::string_view() : body.substr(pos, head_end - pos);
    pos = no_headers ? pos + 2 : head_end + 4;
    auto parsed = ParsePartHead(head);
    if (!parsed) return parsed.error();
    part = std::move(*parsed);

    const size_t next = body.find(delimiter, pos);
    if (next == std::string_view::npos) return Malformed("closing boundary not found");
    part.data = body.substr(pos, next - pos);
    parts.push_back(std::move(part));
    pos = next + delimiter.size();
  }
}

// delimiter_ is built from dash_, so dash_ must stay declared before it: members are initialised
// in declaration order.
MultipartReader::MultipartReader(std::string_view boundary, Callbacks callbacks, size_t max_parts)
    : dash_("--" + std::string(boundary)),
      delimiter_("\r\n" + dash_),
      cb_(std::move(callbacks)),
      max_parts_(max_parts) {}

base::Status MultipartReader::Feed(std::string_view bytes) {
  // A status converts to true when it is OK. The first error is kept and returned again by later
  // calls, so parsing does not resume from a half-handled buffer.
  if (!failed_) return failed_;
  if (state_ == State::kDone) return base::Ok();
  buf_.append(bytes);
  failed_ = Step();
  return failed_;
}

base::Status MultipartReader::Step() {
  for (;;) {
    switch (state_) {
      case State::kDone:
        // Bytes after the closing boundary are dropped here, and Feed stops buffering once this
        // state is reached.
        buf_.clear();
        return base::Ok();
      case State::kPreamble: {
        // The first boundary line opens the body or follows a preamble line.
        if (at_start_) {
          const size_t n = std::min(buf_.size(), dash_.size());
          if (buf_.compare(0, n, dash_, 0, n) == 0) {
            // What has arrived matches the boundary so far but is too short to decide, so wait for
            // more.
            if (buf_.size() < dash_.size()) return base::Ok();
            buf_.erase(0, dash_.size());
            at_start_ = false;
            state_ = State::kAfterBoundary;
            continue;
          }
          at_start_ = false;
        }
        const size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // Only the bytes that might begin a delimiter are kept.
          if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size() + 1);
          return base::Ok();
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterBoundary;
        continue;
      }
      case State::kAfterBoundary: {
        // After a boundary: "--" closes the body, else blanks and a line break open a part.
        if (buf_.size() < 2) return base::Ok();
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::kDone;
          continue;
        }
        // Same order as in ParseMultipart: closing mark first, then the cap, then the rest of the
        // boundary line.
        if (parts_ >= max_parts_) {
          return Malformed("too many parts (max " + std::to_string(max_parts_) + ")");
        }
        size_t pos = 0;
        while (pos < buf_.size() && (buf_[pos] == ' ' || buf_[pos] == '\t')) ++pos;
        if (buf_.size() - pos < 2) {
          // Bounds the run of blanks after a boundary, which would otherwise pile up in the
          // buffer.
          if (pos > kMaxPartHeaderBytes) return Malformed("boundary line not ended");
          return base::Ok();
        }
        if (buf_.compare(pos, 2, "\r\n") != 0) return Malformed("boundary line not ended");
        buf_.erase(0, pos + 2);
        state_ = State::kHead;
        continue;
      }
      case State::kHead: {
        // Two bytes are needed to tell an empty header block from the start of a header line.
        if (buf_.size() < 2) return base::Ok();
        std::string_view head;
        size_t skip = 2;
        if (buf_.compare(0, 2, "\r\n") != 0) {
          const size_t end = buf_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (buf_.size() > kMaxPartHeaderBytes) return Malformed("part header too large");
            return base::Ok();
          }
          head = std::string_view(buf_).substr(0, end);
          skip = end + 4;
        }
        // head is a view into buf_, so it must be parsed before the erase below.
        auto part = ParsePartHead(head);
        if (!part) return part.error();
        ++parts_;
        buf_.erase(0, skip);
        if (cb_.part) VT_TRY(cb_.part(*part));
        state_ = State::kData;
        continue;
      }
      case State::kData: {
        const size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // All but the bytes that might begin the delimiter are content.
          if (buf_.size() >= delimiter_.size()) {
            // Holds back one byte less than the delimiter. With boundary "b" the delimiter has 5
            // bytes, so of 10 buffered bytes 6 are passed on and 4 stay.
            const size_t n = buf_.size() - delimiter_.size() + 1;
            // The callback gets a view into buf_, which the erase below invalidates; a receiver
            // that needs the bytes later must copy them.
            if (cb_.data) VT_TRY(cb_.data(std::string_view(buf_).substr(0, n)));
            buf_.erase(0, n);
          }
          return base::Ok();
        }
        // An empty part gets no data call, only its head and its end.
        if (at > 0 && cb_.data) VT_TRY(cb_.data(std::string_view(buf_).substr(0, at)));
        if (cb_.part_end) VT_TRY(cb_.part_end());
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterBoundary;
        continue;
      }
    }
  }
}

base::Status MultipartReader::Finish() {
  if (!failed_) return failed_;
  switch (state_) {
    case State::kDone:
      return base::Ok();
    case State::kPreamble:
      return Malformed("first boundary not found");
    case State::kAfterBoundary:
      // Step waits for two bytes before it tests the cap. A body that ends right after a boundary
      // has not been tested yet, so the test is repeated to give ParseMultipart's message.
      if (parts_ >= max_parts_) {
        return Malformed("too many parts (max " + std::to_string(max_parts_) + ")");
      }
      return Malformed("boundary line not ended");
    case State::kHead:
      return Malformed("part header not ended");
    case State::kData:
      return Malformed("closing boundary not found");
  }
  return Malformed("unexpected end");
}

}  // namespace vt::http
