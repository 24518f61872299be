// Members of imap::Session declared in imap/session_internal.h: the message commands.
// Message commands on the selected folder: FETCH, STORE, SEARCH and EXPUNGE.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "imap/session_internal.h"

namespace vt::imap::internal {
namespace {

constexpr size_t kLiteralPiece = 8192;
constexpr size_t kSearchPrefix = kSearchHeaderBytes;

// Whether the items ask for the whole message: "RFC822" standing alone (not the start of
// RFC822.SIZE, RFC822.HEADER or RFC822.TEXT), and never next to RFC822.SIZE.
bool WantsWholeMessage(std::string_view items) {
  if (base::Contains(items, "RFC822.SIZE")) return false;
  for (size_t at = items.find("RFC822"); at != std::string_view::npos;
       at = items.find("RFC822", at + 1)) {
    if (at + 6 >= items.size() || items[at + 6] != '.') return true;
  }
  return false;
}

// The header block: up to and including the first CR LF CR LF (the whole text without one).
size_t HeaderEnd(std::string_view msg) {
  const size_t blank = msg.find("\r\n\r\n");
  return blank == std::string_view::npos ? msg.size() : blank + 4;
}

// A SEARCH criteria text in tokens: words, and double-quoted strings with their quotes.
std::vector<std::string> SearchTokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = i;
    if (text[i] == '"') {
      end = text.find('"', i + 1);
      end = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      end = text.find(' ', i);
      if (end == std::string_view::npos) end = text.size();
    }
    out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

FlagSet& Session::FlagsOf(int64_t n) {
  if (flags_.empty()) flags_.resize(messages_->size());
  auto& slot = flags_[static_cast<size_t>(n - 1)];
  if (!slot) {
    slot =
        std::make_unique<FlagSet>(GetMessageFlags((*messages_)[static_cast<size_t>(n - 1)].name));
  }
  return *slot;
}

void Session::Fetch(const std::string& tag, const std::string& args) {
  const std::string trimmed(base::TrimSpace(args));
  const size_t blank = trimmed.find(' ');
  if (blank == std::string::npos) {
    Reply(tag, "BAD Invalid FETCH");
    return;
  }
  const std::string items = base::AsciiUpper(trimmed.substr(blank + 1));
  // An item that is not served fails the command, so a client never takes an answer without it
  // for a message without that part.
  if (auto unserved = UnservedFetchItem(items)) {
    Reply(tag, "BAD FETCH item not supported: " + *unserved);
    return;
  }
  const bool size = base::Contains(items, "RFC822.SIZE");
  const bool flags = base::Contains(items, "FLAGS");
  const bool uid = base::Contains(items, "UID");
  enum class Literal { kNone, kHeader, kText, kWhole };
  Literal literal = Literal::kNone;
  std::string_view literal_name;
  // FETCH never sets \Seen, so a BODY.PEEK item is its BODY item, answered under that name.
  if (base::Contains(items, "BODY[HEADER]") || base::Contains(items, "BODY.PEEK[HEADER]")) {
    literal = Literal::kHeader, literal_name = "BODY[HEADER]";
  } else if (base::Contains(items, "RFC822.HEADER")) {
    literal = Literal::kHeader, literal_name = "RFC822.HEADER";
  } else if (base::Contains(items, "BODY[TEXT]") || base::Contains(items, "BODY.PEEK[TEXT]")) {
    literal = Literal::kText, literal_name = "BODY[TEXT]";
  } else if (base::Contains(items, "RFC822.TEXT")) {
    literal = Literal::kText, literal_name = "RFC822.TEXT";
  } else if (WantsWholeMessage(items)) {
    literal = Literal::kWhole, literal_name = "RFC822";
  }
  const maildir::Maildir& md = backend_.maildir();
  if (size || flags || uid || literal != Literal::kNone) {
    const std::vector<SeqRange> set =
        ParseSequence(trimmed.substr(0, blank), static_cast<int64_t>(messages_->size()));
    std::string line;
    for (const SeqRange& range : set) {
      for (int64_t n = range.lo; n <= range.hi; ++n) {
        // A client that no longer takes the replies gets no more work done for it.
        if (out_.failed()) return;
        const size_t i = static_cast<size_t>(n - 1);
        const maildir::MessageFile& file = (*messages_)[i];
        // Only a literal needs the message's bytes; the size comes from the listing.
        std::string data;
        int64_t bytes = file.size;
        if (literal != Literal::kNone) {
          auto read = md.GetMessage(box_.domain, box_.local, selected_, file.name);
          if (!read) continue;
          data = std::move(*read);
          bytes = static_cast<int64_t>(data.size());
        }
        line.clear();
        fmt::format_to(std::back_inserter(line), "* {} FETCH (", n);
        const size_t first_part = line.size();
        auto part = [&line, first_part] {
          if (line.size() > first_part) line += ' ';
        };
        if (size) {
          part();
          fmt::format_to(std::back_inserter(line), "RFC822.SIZE {}", bytes);
        }
        if (flags) {
          part();
          line += "FLAGS (";
          line += BuildFlagList(GetMessageFlags(file.name), SessionFlags(i));
          line += ')';
        }
        if (uid) {
          part();
          fmt::format_to(std::back_inserter(line), "UID {}", (*uids_)[i]);
        }
        if (literal == Literal::kNone) {
          line += ")\r\n";
          out_.Write(line);
          continue;
        }
        std::string_view body = data;
        if (literal == Literal::kHeader) body = body.substr(0, HeaderEnd(body));
        if (literal == Literal::kText) body = body.substr(HeaderEnd(body));
        part();
        fmt::format_to(std::back_inserter(line), "{} {{{}}}\r\n", literal_name, body.size());
        out_.Write(line);
        out_.Flush();
        if (literal == Literal::kHeader) {
          out_.Write(body);
          out_.Flush();
        } else {
          for (size_t off = 0; off < body.size() && !out_.failed(); off += kLiteralPiece) {
            out_.Write(body.substr(off, kLiteralPiece));
            out_.Flush();
          }
        }
        out_.Write(")\r\n");
        out_.Flush();
      }
    }
  }
  Reply(tag, "OK FETCH completed");
}

void Session::Store(const std::string& tag, const std::string& args) {
  std::vector<std::string> parts;
  {
    std::string_view rest = args;
    while (parts.size() < 2) {
      const size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) break;
      parts.emplace_back(rest.substr(0, blank));
      rest.remove_prefix(blank + 1);
    }
    parts.emplace_back(rest);
  }
  if (parts.size() < 3) {
    Reply(tag, "OK STORE completed");
    return;
  }
  std::string_view list = parts[2];
  while (!list.empty() && (list.front() == '(' || list.front() == '"')) list.remove_prefix(1);
  while (!list.empty() && (list.back() == ')' || list.back() == '"')) list.remove_suffix(1);
  std::vector<std::string> names;
  for (std::string_view word : base::Split(list, ' ')) {
    word = base::TrimSpace(word);
    if (word.empty()) continue;
    if (word.front() == '\\') word.remove_prefix(1);
    names.emplace_back(word);
  }
  const char op = parts[1].empty() ? ' ' : parts[1][0];
  FlagRenamer renamer(backend_.maildir(), box_.domain, box_.local, selected_);
  for (const SeqRange& range : ParseSequence(parts[0], static_cast<int64_t>(messages_->size()))) {
    for (int64_t n = range.lo; n <= range.hi; ++n) {
      if (out_.failed()) return;
      FlagSet& set = FlagsOf(n);
      if (op == '+') {
        set.insert(names.begin(), names.end());
      } else if (op == '-') {
        for (const auto& f : names) set.erase(f);
      } else {
        set = FlagSet(names.begin(), names.end());
      }
      const size_t i = static_cast<size_t>(n - 1);
      const std::string renamed = ApplyMaildirFlags((*messages_)[i].name, set);
      if (renamed == (*messages_)[i].name) continue;
      maildir::MessageFile& current = messages_.Mutable()[i];
      current = renamer.Rename(current, renamed);
    }
  }
  // The new names are on disk before the client is told.
  if (auto synced = renamer.Sync(); !synced) {
    base::Logf("[imap] flags of {}@{}/{} may not be kept: {}", box_.local, box_.domain, selected_,
               synced.error().message());
    Reply(tag, "NO STORE failed: flags may not be kept");
    return;
  }
  Reply(tag, "OK STORE completed");
}

void Session::Search(const std::string& tag, const std::string& args) {
  std::vector<std::string> words;
  for (const std::string& w : base::Split(std::string(base::TrimSpace(args)), ' ')) {
    if (!w.empty()) words.push_back(w);
  }
  bool uid_mode = false;
  if (!words.empty() && base::AsciiUpper(words[0]) == "UID") {
    uid_mode = true;
    words.erase(words.begin());
  }
  const std::vector<std::string> tokens = SearchTokens(base::AsciiUpper(base::Join(words, " ")));

  // One key: true or false for a message, or nullopt for keys that are not looked at.
  struct Key {
    enum Kind { kSeen, kUnseen, kFrom, kSubject, kIgnored } kind;
    bool negated = false;
    std::string arg;
  };
  std::vector<Key> keys;
  bool needs_header = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    bool negated = false;
    while (i < tokens.size() && tokens[i] == "NOT") {
      negated = !negated;
      ++i;
    }
    if (i == tokens.size()) break;
    Key key{Key::kIgnored, negated, ""};
    const std::string& t = tokens[i];
    if (t == "SEEN") {
      key.kind = Key::kSeen;
    } else if (t == "UNSEEN") {
      key.kind = Key::kUnseen;
    } else if (t == "FROM" || t == "SUBJECT") {
      key.kind = t == "FROM" ? Key::kFrom : Key::kSubject;
      if (i + 1 < tokens.size()) key.arg = ExtractSearchArg(tokens[++i]);
      needs_header = true;
    }
    if (key.kind != Key::kIgnored) keys.push_back(std::move(key));
  }

  const bool needs_flags = std::any_of(keys.begin(), keys.end(), [](const Key& k) {
    return k.kind == Key::kSeen || k.kind == Key::kUnseen;
  });
  std::string found;
  for (size_t i = 0; i < messages_->size(); ++i) {
    if (out_.failed()) return;
    // Only the keys on flags read them: a header search does not parse every name.
    const FlagSet file_flags = needs_flags ? GetMessageFlags((*messages_)[i].name) : FlagSet();
    std::shared_ptr<const maildir::CachedHeaders> headers;
    if (needs_header) {
      headers = SearchHeaders(i);
      if (!headers) continue;
    }
    auto header_has = [&headers](std::string_view field, const std::string& arg) {
      for (const auto& l : headers->lines) {
        if (base::StartsWith(l, field) && base::Contains(l, arg)) return true;
      }
      return false;
    };
    bool match = true;
    for (const Key& k : keys) {
      bool hit = false;
      switch (k.kind) {
        case Key::kSeen:
          hit = file_flags.contains("Seen");
          break;
        case Key::kUnseen:
          hit = !file_flags.contains("Seen");
          break;
        case Key::kFrom:
          hit = header_has("FROM:", k.arg);
          break;
        case Key::kSubject:
          hit = header_has("SUBJECT:", k.arg);
          break;
        case Key::kIgnored:
          hit = true;
          break;
      }
      if (hit == k.negated) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    found += ' ';
    fmt::format_to(std::back_inserter(found), "{}", uid_mode ? (*uids_)[i] : i + 1);
  }
  // A search that looked at every message of a listing it shares leaves what it found for the
  // next session that selects the unchanged folder.
  if (needs_header && uid_list_ && !messages_.owned() && headers_.owned()) {
    uid_list_->cache().StoreRow(messages_.shared(), headers_.Publish());
  }
  out_.Write("* SEARCH" + (found.empty() ? std::string(" ") : found) + "\r\n");
  Reply(tag, "OK SEARCH completed");
}

std::shared_ptr<const maildir::CachedHeaders> SearchHeaderLines(std::string_view message,
                                                                int64_t size,
                                                                maildir::MessageStamp stamp) {
  auto entry = std::make_shared<maildir::CachedHeaders>();
  entry->size = size;
  entry->stamp = stamp;
  // The lines of the header block within the first bytes that the FROM and SUBJECT keys
  // compare, upper-cased.
  const std::string_view prefix = message.substr(0, kSearchPrefix);
  const std::string_view head = prefix.substr(0, HeaderEnd(prefix));
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string line = base::AsciiUpper(head.substr(at, end - at));
    if (base::StartsWith(line, "FROM:") || base::StartsWith(line, "SUBJECT:")) {
      entry->lines.push_back(std::move(line));
    }
    at = end + 2;
  }
  return entry;
}

std::shared_ptr<const maildir::CachedHeaders> Session::SearchHeaders(size_t i) {
  const maildir::MessageFile& file = (*messages_)[i];
  maildir::MessageCache* cache = uid_list_ ? &uid_list_->cache() : nullptr;
  if (headers_->empty()) {
    // The row an earlier session's search left for this very listing, else one to fill.
    auto row = cache != nullptr ? cache->FindRow(messages_.shared()) : nullptr;
    if (row != nullptr) {
      headers_.Share(std::move(row));
    } else {
      headers_.Mutable().resize(messages_->size());
    }
  }
  // Lines read from other bytes than the file's now (a host process rewrote it in place, with
  // the same size) are read again.
  const maildir::Maildir& md = backend_.maildir();
  const auto stamp = md.StampMessage(box_.domain, box_.local, selected_, file.name);
  // A file gone meanwhile (another session expunged it) keeps the lines it had: this session
  // still lists it.
  auto current = [&](const std::shared_ptr<const maildir::CachedHeaders>& e) {
    return e && e->size == file.size && (!stamp || e->stamp == *stamp);
  };
  if (const auto& kept = (*headers_)[i]; current(kept)) return kept;
  if (cache != nullptr) {
    if (auto hit = cache->Find(file.name, file.size); current(hit)) {
      return headers_.Mutable()[i] = std::move(hit);
    }
  }
  maildir::MessageStamp read_stamp;
  auto prefix = md.ReadMessagePrefix(box_.domain, box_.local, selected_, file.name, kSearchPrefix,
                                     read_buf_, &read_stamp);
  if (!prefix) return nullptr;
  auto entry = SearchHeaderLines(*prefix, file.size, read_stamp);
  if (cache != nullptr) cache->Store(file.name, entry);
  return headers_.Mutable()[i] = std::move(entry);
}

void Session::Expunge(const std::string& tag) {
  // The messages this session marked \Deleted, from the highest number down: each untagged
  // line is then valid when it is read, as the numbers below it have not moved.
  std::vector<size_t> marked;
  std::vector<maildir::MessageFile> doomed;
  for (size_t n = messages_->size(); n >= 1; --n) {
    const FlagSet* set = SessionFlags(n - 1);
    if (set == nullptr || !set->contains("Deleted")) continue;
    marked.push_back(n - 1);
    doomed.push_back((*messages_)[n - 1]);
  }
  if (marked.empty()) {
    Reply(tag, "OK EXPUNGE completed");
    return;
  }
  // Every file removed, then the folder synced once, before the client hears of any removal;
  // a message whose file could not be removed stays.
  std::vector<bool> removed;
  const base::Status synced =
      backend_.maildir().DeleteMessages(box_.domain, box_.local, selected_, doomed, &removed);
  std::vector<bool> gone(messages_->size(), false);
  std::string lines;
  for (size_t k = 0; k < marked.size(); ++k) {
    if (!removed[k]) continue;
    gone[marked[k]] = true;
    fmt::format_to(std::back_inserter(lines), "* {} EXPUNGE\r\n", marked[k] + 1);
  }
  out_.Write(lines);
  messages_.EraseMarked(gone);
  uids_.EraseMarked(gone);
  if (!headers_->empty()) headers_.EraseMarked(gone);
  EraseMarked(flags_, gone);
  if (!synced) {
    base::Logf("[imap] expunge in {}@{}/{} may not be kept: {}", box_.local, box_.domain, selected_,
               synced.error().message());
    Reply(tag, "NO EXPUNGE failed: removals may not be kept");
    return;
  }
  Reply(tag, "OK EXPUNGE completed");
}

}  // namespace vt::imap::internal
