// The names a workload may set in its environment. A name is a portable shell identifier
// ([A-Za-z_][A-Za-z0-9_]*): the environment is handed over as "NAME=value" texts, split at the
// first "=", so a name holding "=" would set another variable than the one checked. Some names
// are denied: those through which a value makes the program load or run other code at its start
// (the dynamic loader's, the character-set converters', and the module paths, option and
// start-up variables of Python, Node.js, Perl, Ruby, PHP and Java), the shell's start-up file,
// and the variables the node sets itself. The list names what it checks; it does not make a
// program safe to run, which the unprivileged account it runs as does. Used for services, cron
// jobs and the workloads of stacks. Stateless.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::process {

// True when `name` (compared upper-cased) is on the list.
bool IsDeniedEnvName(std::string_view name);
// True for [A-Za-z_][A-Za-z0-9_]*.
bool IsValidEnvName(std::string_view name);

// Fails for the first name (in key order) that is not a valid name ("environment variable name
// "<name>" is not valid: use letters, digits and '_', not starting with a digit") or is denied
// ("environment variable '<name>' is not allowed for security reasons"), the name as written.
base::Status ValidateEnv(const std::map<std::string, std::string>& env);
// The check for a container's environment, whose names may hold other characters (dots,
// dashes): a name must not be empty nor hold "=" or NUL, and the denylist applies.
base::Status ValidateContainerEnv(const std::map<std::string, std::string>& env);

}  // namespace vt::process
