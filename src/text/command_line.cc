/*
 * Splits a line in one pass over its decoded characters, with two quote flags, a pending backslash
 * and a word under construction as the only state.
 */
#include "text/command_line.h"

#include "text/unicode.h"

namespace vt::text {

base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_single = false;
  bool in_double = false;
  bool escaped = false;
  // Tells an empty word from no word: a pair of quotes sets it, so "" gives an empty argument
  // while repeated blanks add nothing.
  bool started = false;
  size_t pos = 0;
  while (pos < line.size()) {
    const char32_t c = DecodeRune(line, &pos);
    if (escaped) {
      // Inside double quotes a backslash only escapes the characters the shell treats so there.
      if (in_double && c != '"' && c != '\\' && c != '$' && c != '`' && c != '\n') word += '\\';
      AppendRune(c, &word);
      escaped = false;
      started = true;
    } else if (c == '\\' && !in_single) {
      escaped = true;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
      started = true;
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
      started = true;
    } else if ((c == ' ' || c == '\t' || c == '\n' || c == '\r') && !in_single && !in_double) {
      if (started) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      word.clear();
      started = false;
    } else {
      AppendRune(c, &word);
      started = true;
    }
  }
  // A final backslash has nothing to escape and stays literal; started may still be false here,
  // hence the test of escaped below.
  if (escaped) word += '\\';
  if (in_single || in_double) return base::InvalidArgument("unbalanced quote in command");
  if (escaped || started) words.push_back(std::move(word));
  return words;
}

}  // namespace vt::text
