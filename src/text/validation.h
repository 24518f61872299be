// Checks that handlers apply to client input before storing or running it. Each returns Ok
// or an InvalidArgument error whose message names the first rule broken; the messages reach
// API clients as 400 "BAD_REQUEST" messages. Lengths are counted in bytes; letters, digits and
// white space are Unicode classes, and invalid UTF-8 bytes read as U+FFFD. Stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::text {

// Letters, digits, blanks, "-", "." and "_"; 1 to 255 bytes.
base::Status ValidateName(std::string_view value, std::string_view field);
// A cron command: 1 to 4096 bytes with no shell operators ("|", ";", "`", "$(", "${", "&&",
// "||", ">>", ">", "<", "&", backslash, line feed, carriage return).
base::Status ValidateCronCommand(std::string_view command);
// A service command split into the words that run (SplitCommandLine) and the program they run.
struct ServiceCommand {
  std::string program;            // absolute path of the installed interpreter
  std::vector<std::string> argv;  // argv[0] as written
};
// The words of `command` as they will run: the program (its base name) must be on the
// allow-list, named without a directory or by its path in /usr/local/bin, /usr/bin or /bin, and
// the words must not hand the interpreter code of their own: no later word may set one of its
// code-evaluation or interactive flags (also attached to a value or grouped with other options
// where the interpreter reads them so), Python may not run a module that takes code from its
// arguments (timeit, pdb, code) and Node.js may not load a data: or http(s): URL before the
// program (--import, --loader, --experimental-loader). A name runs from those directories only,
// whatever the service's environment says. The check keeps code out of the command line; the
// files of the service's tree are its program and run as its unprivileged account.
base::Result<ServiceCommand> ParseServiceCommand(std::string_view command);
// ParseServiceCommand, the words dropped.
base::Status ValidateServiceCommand(std::string_view command);
// A path of 1 to 1024 bytes with no ".." (also after percent-decoding) and no NUL byte.
base::Status ValidatePath(std::string_view path, std::string_view field);
base::Status ValidateEmail(std::string_view email);
// An ASCII host name of at least two labels, 1 to 253 bytes.
bool IsValidDomainName(std::string_view name);
// At least 12 bytes with an upper-case and a lower-case letter, a digit and a special
// character (neither letter, digit nor white space).
base::Status ValidatePassword(std::string_view password);

}  // namespace vt::text
