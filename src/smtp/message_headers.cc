#include "smtp/message_headers.h"

#include "base/strings.h"

namespace vt::smtp {
namespace {

// The addresses of one unfolded field value.
void ParseAddressList(std::string_view v, std::vector<std::string>* out) {
  std::string word;       // the text outside quotes, comments and brackets since the last ","
  std::string bracketed;  // the text inside the last "<...>"
  bool have_bracket = false;
  auto flush = [&] {
    std::string addr = have_bracket ? bracketed : word;
    addr = std::string(base::TrimSpace(addr));
    // A source route "@a,@b:x@y" keeps only the address.
    if (const size_t colon = addr.rfind(':'); have_bracket && colon != std::string::npos) {
      addr = addr.substr(colon + 1);
    }
    if (addr.find('@') != std::string::npos) out->push_back(addr);
    word.clear();
    bracketed.clear();
    have_bracket = false;
  };
  int comment = 0;
  bool quoted = false, in_bracket = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (comment > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++comment;
      } else if (c == ')') {
        --comment;
      }
      continue;
    }
    if (in_bracket) {
      if (c == '>') {
        in_bracket = false;
      } else {
        bracketed += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '(':
        comment = 1;
        break;
      case '<':
        in_bracket = true;
        have_bracket = true;
        bracketed.clear();
        break;
      case ',':
      case ';':
        flush();
        break;
      case ':':
        word.clear();
        break;  // a group's name
      case ' ':
      case '\t':
        break;
      default:
        word += c;
    }
  }
  flush();
}

}  // namespace

std::vector<std::string_view> HeaderLines(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> HeaderAddresses(std::string_view raw, std::string_view name) {
  std::vector<std::string> out;
  std::string value;
  bool in_field = false;
  auto finish = [&] {
    if (in_field) ParseAddressList(value, &out);
    in_field = false;
    value.clear();
  };
  for (std::string_view line : HeaderLines(raw)) {
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_field) value += line;
      continue;
    }
    finish();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::EqualFoldAscii(base::TrimSpace(line.substr(0, colon)), name)) {
      in_field = true;
      value = std::string(line.substr(colon + 1));
    }
  }
  finish();
  return out;
}

}  // namespace vt::smtp
