/*
 * Table-driven tests that pin down the accept and reject rules of the text validators, and the
 * redaction and truncation of cron output. In most tests RunTable hands each input to one
 * validator and ExpectMessage compares the resulting status with the expected message text. The
 * messages are matched whole, so rewording one, or changing which check answers first for an input
 * that breaks several rules, fails a row here. Domain names, parsed commands and sanitized output
 * are not reported as a status, so those tests loop over their own tables.
 */
#include "text/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/assert_ok.h"
#include "text/sanitize.h"

namespace vt::text {
namespace {

// `n` times `c`, then `tail`: a long input built in place (GCC 12 warns, wrongly, about
// the temporary of `std::string(n, c) + tail`).
std::string Padded(size_t n, char c, std::string_view tail) {
  // Parentheses matter: braces would select the initializer-list constructor and give a
  // two-character string.
  std::string s(n, c);
  s += tail;
  return s;
}

// An empty `want` means the check passes.
void ExpectMessage(const base::Status& st, const std::string& want) {
  if (want.empty()) {
    EXPECT_OK(st);
    return;
  }
  // An ASSERT leaves only this helper, so a wrongly accepted input skips the reads of `error()`
  // below while RunTable goes on to the next row.
  ASSERT_FALSE(st.has_value());
  // The code is checked for each rejection, so a validator that returns the right text under
  // another error code still fails.
  EXPECT_EQ(st.error().code(), base::ErrorCode::kInvalidArgument);
  EXPECT_EQ(st.error().message(), want);
}

// The input is a std::string and not a C string, so a row can hold a null byte in the middle.
struct Case {
  std::string input;
  std::string want;
};

// The check takes one argument. A validator that also needs a label for its messages is wrapped in
// a lambda that supplies it, as the name and path tests do.
void RunTable(const std::vector<Case>& cases,
              const std::function<base::Status(std::string_view)>& check) {
  for (const auto& c : cases) {
    // Every row fails at the same lines of ExpectMessage, so the trace is what tells which input
    // was at fault. It lasts for one iteration.
    SCOPED_TRACE("input: " + c.input);
    ExpectMessage(check(c.input), c.want);
  }
}

// Length is measured in bytes, but characters are judged and reported whole: "x€" names the
// complete three-byte sign, not its first byte. A byte that is not valid UTF-8 has no character to
// show, so the message carries U+FFFD in its place.
TEST(ValidationTest, Name) {
  RunTable(
      {
          {"My Project_1.0-beta", ""},
          {"Café Müller 2", ""},  // accented letters
          {"Проект 名前 ٣", ""},  // any script, any decimal digit
          {"", "Project name is required"},
          {std::string(255, 'a'), ""},
          {std::string(256, 'a'), "Project name exceeds maximum length of 255 characters"},
          // 128 two-byte letters are 256 bytes.
          {[] {
             // The fill constructor of std::string repeats a single byte, so a two-byte letter has
             // to be appended in a loop.
             std::string s;
             for (int i = 0; i < 128; ++i) s += "é";
             return s;
           }(),
           "Project name exceeds maximum length of 255 characters"},
          {"a/b", "Project name contains invalid character: /"},
          {"a\tb", "Project name contains invalid character: \t"},
          {"50%", "Project name contains invalid character: %"},
          {"x€", "Project name contains invalid character: €"},
          {"x\xff", "Project name contains invalid character: \uFFFD"},
      },
      [](std::string_view v) { return ValidateName(v, "Project name"); });
}

// The message names the first entry of the validator's list that occurs anywhere in the command.
// "a && b" must report "&&" and "a >> log" must report ">>", so the longer sequences have to be
// tried before "&" and ">". A plain "$HOME" passes because only "$(" and "${" are refused, not the
// dollar sign alone.
TEST(ValidationTest, CronCommand) {
  // In the row with "a \\n" the command holds a backslash followed by the letter n; the row with
  // "a\nb" holds a real line feed.
  RunTable(
      {
          {"/usr/local/bin/backup.sh --full /srv/data", ""},
          {"echo $HOME", ""},
          {"", "command is required"},
          {std::string(4096, 'a'), ""},
          {std::string(4097, 'a'), "command exceeds maximum length of 4096 characters"},
          {"a | b", "command contains disallowed character sequence: |"},
          {"a || b", "command contains disallowed character sequence: |"},
          {"a; b", "command contains disallowed character sequence: ;"},
          {"echo `id`", "command contains disallowed character sequence: `"},
          {"echo $(id)", "command contains disallowed character sequence: $("},
          {"echo ${HOME}", "command contains disallowed character sequence: ${"},
          {"a && b", "command contains disallowed character sequence: &&"},
          {"a >> log", "command contains disallowed character sequence: >>"},
          {"a > log", "command contains disallowed character sequence: >"},
          {"a < in", "command contains disallowed character sequence: <"},
          {"a &", "command contains disallowed character sequence: &"},
          {"a \\n", "command contains disallowed character sequence: \\"},
          {"a\nb", "command contains disallowed character sequence: \n"},
          {"a\rb", "command contains disallowed character sequence: \r"},
          // Earlier sequences in the list win over their position in the text.
          {"a > b; c", "command contains disallowed character sequence: ;"},
      },
      ValidateCronCommand);
}

TEST(ValidationTest, ServiceCommand) {
  RunTable(
      {
          {"node server.js", ""},
          {"/usr/bin/python3 app.py --port 8000", ""},
          {"  npm   run start ", ""},
          {"php artisan serve", ""},
          {"java -jar app.jar", ""},
          {"", "command is required"},
          {std::string(4097, 'a'), "command exceeds maximum length of 4096 characters"},
          {"   \t ", "empty command"},
          {"node -e 1",
           "binary 'node' with flag '-e' is not allowed (arbitrary code execution risk)"},
          {"node app.js --eval x",
           "binary 'node' with flag '--eval' is not allowed (arbitrary code execution risk)"},
          {"/usr/bin/python3/ -c x",
           "binary 'python3' with flag '-c' is not allowed (arbitrary code execution risk)"},
          {"php -r x",
           "binary 'php' with flag '-r' is not allowed (arbitrary code execution risk)"},
          {"ruby -l x",
           "binary 'ruby' with flag '-l' is not allowed (arbitrary code execution risk)"},
          {"deno --eval x",
           "binary 'deno' with flag '--eval' is not allowed (arbitrary code execution risk)"},
          {"bun -e x",
           "binary 'bun' with flag '-e' is not allowed (arbitrary code execution risk)"},
          {"node -eval x", ""},  // Whole words only.
          {"node -E x", ""},     // Case-sensitive.
          {"bash -c id", "binary 'bash' is not in the allowed list"},
          {"/bin/sh", "binary 'sh' is not in the allowed list"},
          {"///", "binary '/' is not in the allowed list"},
      },
      ValidateServiceCommand);
}

// The check reads the words that run: quotes and escapes are undone before flags are compared,
// getopt-style interpreters' grouped and attached options count, and a program given by a path
// must be the installed interpreter.
TEST(ValidationTest, ServiceCommandChecksTheWordsThatRun) {
  // Seven spellings below reach the interpreter as the same option, so all of them must give this
  // one message.
  const std::string py_c =
      "binary 'python3' with flag '-c' is not allowed (arbitrary code execution risk)";
  // The directory is compared as written, without normalizing it: "/usr/bin//python3" is refused
  // although it names the same file as "/usr/bin/python3". The accepted directories below are
  // /usr/bin, /usr/local/bin and /bin.
  const std::string elsewhere =
      "binary 'python3' may run only as the installed interpreter: name it without a directory";
  // In "-uBc", u and B take no value, so the scan goes on to c and refuses it. In "-Wc" the W
  // consumes the rest of the word, and in "-dmemory_limit=1G" the d does, so the r inside "memory"
  // is not read as php's -r. Node's options are not split into letters: "-pe" is refused as a
  // whole word, and "--eval=x" is cut at the equals sign. The quotes in "pyth'on3 -c'" keep the
  // space, so the binary's name becomes "python3 -c".
  RunTable(
      {
          {R"(python3 "-c" "import os")", py_c},
          {R"(python3 -''c "import os")", py_c},
          {R"(python3 '-c' x)", py_c},
          {R"(python3 \-c x)", py_c},
          {"python3 -ccode", py_c},
          {"python3 -Bc code", py_c},
          {"python3 -uBc code", py_c},
          {"python3 -Wc app.py", ""},  // -W takes the value "c"
          {"python3 -X dev app.py", ""},
          {"python3 -u app.py", ""},
          {"python3 -m http.server 8000", ""},
          {R"(python3 "app.py" --name "a b")", ""},
          {R"(node "-e" x)",
           "binary 'node' with flag '-e' is not allowed (arbitrary code execution risk)"},
          {"node -pe x",
           "binary 'node' with flag '-pe' is not allowed (arbitrary code execution risk)"},
          {"node --eval=x",
           "binary 'node' with flag '--eval' is not allowed (arbitrary code execution risk)"},
          {"node --evaluate x", ""},
          {"ruby -we x",
           "binary 'ruby' with flag '-e' is not allowed (arbitrary code execution risk)"},
          {"ruby -rjson app.rb", ""},  // -r takes a value: the group ends there
          {"php -nr x",
           "binary 'php' with flag '-r' is not allowed (arbitrary code execution risk)"},
          {"php -dmemory_limit=1G artisan serve", ""},
          {R"("py"thon3 app.py)", ""},
          {R"(pyth'on3 -c' x)", "binary 'python3 -c' is not in the allowed list"},
          {"/srv/app/python3 -V", elsewhere},
          {"./python3 -V", elsewhere},
          {"bin/python3 app.py", elsewhere},
          {"/usr/bin/../../srv/app/python3 app.py", elsewhere},
          {"/usr/bin//python3 app.py", elsewhere},
          {"/usr/bin/python3 app.py", ""},
          {"/usr/local/bin/python3 app.py", ""},
          {"/bin/python3 app.py", ""},
          {R"(python3 "app.py)", "unbalanced quote in command"},
      },
      ValidateServiceCommand);
}

// Modules and loaders that take code from the command line itself, in every form the
// interpreter reads; the same module or flag naming a file of the tree runs.
TEST(ValidationTest, ServiceCommandRefusesCodeThroughModulesAndLoaders) {
  // The module name may follow -m as the next word, be attached to it, or come after a group such
  // as "-Bm". In "-u -X dev -m timeit" the word "dev" must be skipped as the value of -X; taken
  // for the script, it would end the search before -m.
  const std::string timeit =
      "binary 'python3' with module 'timeit' is not allowed (arbitrary code execution risk)";
  // The scheme is matched without regard to case, so "DATA:" is refused like "data:". The message
  // names the flag alone, whether its value came after an equals sign or as the next word.
  const std::string import =
      "binary 'node' with flag '--import' and a URL of code is not allowed (arbitrary code "
      "execution risk)";
  // For python the search ends at the script, so "-m timeit" after app.py passes. Modules are
  // refused by name, so "-m gunicorn" passes too.
  RunTable(
      {
          {R"(python3 -m timeit -s "import os" "pass")", timeit},
          {"python3 -mtimeit pass", timeit},
          {"python3 -Bm timeit pass", timeit},
          {"python3 -u -X dev -m timeit pass", timeit},
          {"python3 -m pdb app.py",
           "binary 'python3' with module 'pdb' is not allowed (arbitrary code execution risk)"},
          {"python -m code",
           "binary 'python' with module 'code' is not allowed (arbitrary code execution risk)"},
          {"python3 -W timeit app.py", ""},  // -W's value, not a module
          {"python3 app.py -m timeit", ""},  // the script's own arguments
          {"python3 -m gunicorn app:app", ""},
          {"node --import data:text/javascript,1 app.js", import},
          {"node --import=DATA:text/javascript,1 app.js", import},
          {"node --import https://example.test/x.mjs app.js", import},
          {"node --experimental-loader data:text/javascript,1 app.js",
           "binary 'node' with flag '--experimental-loader' and a URL of code is not allowed "
           "(arbitrary code execution risk)"},
          {"node --loader=data:x app.js",
           "binary 'node' with flag '--loader' and a URL of code is not allowed (arbitrary code "
           "execution risk)"},
          {"node --import ./instrument.mjs app.js", ""},
          {"node --loader ts-node/esm app.ts", ""},
      },
      ValidateServiceCommand);
}

// The parsed command keeps two views of its first word: `program` is the path to execute, while
// `argv[0]` stays as typed once quotes are undone. For "/usr/bin/true/" the trailing slash is gone
// from `program` but still present in `argv[0]`.
TEST(ValidationTest, ParsedServiceCommandRunsTheInstalledInterpreter) {
  struct Parsed {
    std::string command;
    // Left empty for a bare command name, since the directory it resolves to depends on the
    // machine.
    std::string program;
    std::vector<std::string> argv;
  };
  const Parsed cases[] = {
      {R"(true "a b" 'c')", "", {"true", "a b", "c"}},
      {"/usr/bin/true x", "/usr/bin/true", {"/usr/bin/true", "x"}},
      {"/usr/bin/true/ x", "/usr/bin/true", {"/usr/bin/true/", "x"}},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.command);
    auto parsed = ParseServiceCommand(c.command);
    // This has to hold before `parsed` is dereferenced below.
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->argv, c.argv);
    if (c.program.empty()) {
      // A bare name runs from one of the root-owned directories, never from a search path.
      EXPECT_TRUE(parsed->program == "/usr/local/bin/true" || parsed->program == "/usr/bin/true" ||
                  parsed->program == "/bin/true")
          << parsed->program;
    } else {
      EXPECT_EQ(parsed->program, c.program);
    }
  }
}

// The path is percent-decoded before the search for "..", so "%2e%2e" and the mixed "%2E." are
// both found. Two adjacent dots are refused anywhere, even inside a name such as "a..b". The two
// wordings tell the tests apart: "invalid path sequence" comes from the decoded text, "path
// traversal sequence" from the raw one. A malformed escape is no error in itself, so "/srv/%"
// passes.
TEST(ValidationTest, Path) {
  // The row with a null byte gives its length, 8, explicitly; built from the bare literal, the
  // string would end at "/srv/a" and pass.
  RunTable(
      {
          {"/srv/sites/app", ""},
          {"relative/dir", ""},
          {"/srv/a+b%20c", ""},
          {"", "Project path is required"},
          {std::string(1024, 'a'), ""},
          {std::string(1025, 'a'), "Project path exceeds maximum length of 1024 characters"},
          {"/srv/../etc", "Project path contains invalid path sequence: .."},
          {"/srv/a..b", "Project path contains invalid path sequence: .."},
          {"/srv/%2e%2e/etc", "Project path contains invalid path sequence: .."},
          {"/srv/%2E.", "Project path contains invalid path sequence: .."},
          {std::string("/srv/a\0b", 8), "Project path contains null bytes"},
          // A malformed escape stops the decoding; the raw test still finds "..".
          {"/srv/../%zz", "Project path contains path traversal sequence (..)"},
          {"/srv/%", ""},
      },
      [](std::string_view v) { return ValidatePath(v, "Project path"); });
}

TEST(ValidationTest, Email) {
  RunTable(
      {
          {"first.last+tag@mail.example.co.uk", ""},
          {"ünïcode@example.com", ""},
          {"", "email is required"},
          {Padded(310, 'a', "@example.com"), "email exceeds maximum length of 320 characters"},
          {"no-at.example.com", "invalid email format: must contain exactly one @ symbol"},
          {"@example.com", "invalid email format: local part is empty"},
          {"user@", "invalid email format: domain is empty"},
          {"user@localhost", "invalid email format: domain must contain at least one dot"},
          {"user@example..com", "invalid email format: consecutive dots in domain"},
          {Padded(65, 'a', "@example.com"),
           "invalid email format: local part exceeds 64 characters"},
          {".user@example.com", "invalid email format: local part cannot start or end with dot"},
          {"user.@example.com", "invalid email format: local part cannot start or end with dot"},
          {"us er@example.com", "invalid email format: local part contains invalid character:  "},
          {"a@b@example.com", "invalid email format: domain contains invalid character: @"},
          {"user@exa_mple.com", "invalid email format: domain contains invalid character: _"},
      },
      ValidateEmail);
}

// A label may have 63 characters but not 64, and a name needs at least one dot with no empty
// label, which also rules out a trailing dot. International names pass only in their ASCII form:
// "xn--bcher-kva.example" is accepted and "bücher.example" is not.
TEST(ValidationTest, DomainName) {
  struct DomainCase {
    std::string name;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"a.b.c.example.org", true},
      {"xn--bcher-kva.example", true},
      {"my-site.example", true},
      {"EXAMPLE.COM", true},
      {Padded(63, 'a', ".com"), true},
      {"", false},
      {"localhost", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..example.com", false},
      {"-a.example.com", false},
      {"a-.example.com", false},
      {"my_site.example", false},
      {"bücher.example", false},
      {Padded(64, 'a', ".com"), false},
      {Padded(250, 'a', ".c").insert(60, ".").insert(120, ".").insert(180, "."), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidDomainName(c.name), c.valid);
  }
}

// The minimum of 12 counts bytes: "Abcdefgh12!" has 11 and fails, while the same length in letters
// with an "é" has 12 and passes. Each of the four rows for a missing kind of character is long
// enough and lacks just that kind. A space does not count as special, and "Ä" counts as uppercase.
TEST(ValidationTest, Password) {
  RunTable(
      {
          {"Abcdefgh123!", ""},
          {"Äbcdefgh123!", ""},
          {"Abcdefgh12!", "password must be at least 12 characters"},
          {"Abcdéfgh12!", ""},  // 12 bytes with a two-byte letter
          {"abcdefgh123!", "password must contain at least one uppercase letter"},
          {"ABCDEFGH123!", "password must contain at least one lowercase letter"},
          {"Abcdefghijk!", "password must contain at least one digit"},
          {"Abcdefgh1234", "password must contain at least one special character"},
          {"Abcdefgh 1234", "password must contain at least one special character"},
          {"Abcdefgh1234\xff", ""},  // an invalid byte reads as U+FFFD, a symbol
          {Padded(200, 'a', "A1!"), ""},
      },
      ValidatePassword);
}

// A matching line is replaced whole, but its line break stays. The match needs an equals sign, so
// "password: hunter2" is left alone, while blanks around the sign do not matter. The key words are
// found inside longer names and in any case, as in "db_password" and "Auth_Token"; "AccessKey" is
// not among them.
TEST(SanitizeCronOutputTest, RedactsSecretLinesAndTruncates) {
  struct OutCase {
    std::string output;
    std::string want;
  } cases[] = {
      {"", ""},
      {"ok\n", "ok\n"},
      {"db_password=hunter2\ndone\n", "[redacted]\ndone\n"},
      {"password: hunter2", "password: hunter2"},
      {"api_key = abc", "[redacted]"},
      {"x=1\nAuth_Token=abc\nAccessKey=1", "x=1\n[redacted]\nAccessKey=1"},
      {"Credentials=a", "[redacted]"},
      {"paſſword=x", "[redacted]"},  // "ſ" upper-cases to "S".
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(SanitizeCronOutput(c.output), c.want);
  }
  const std::string big(5000, 'x');
  // The notice is added after the 4096 bytes that are kept, so a truncated result is longer than
  // the limit. Output of exactly 4096 bytes gets no notice.
  EXPECT_EQ(SanitizeCronOutput(big), Padded(4096, 'x', "\n... [output truncated]"));
  EXPECT_EQ(SanitizeCronOutput(std::string(4096, 'x')), std::string(4096, 'x'));
}

}  // namespace
}  // namespace vt::text
