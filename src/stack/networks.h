// The container networks a stack may join and the engine names they get. A stack joins only
// networks of its own (its file's network names, each made as "mv_stack_<stack>.<name>", so
// no text of the file can name another's network, by name or by identifier) and, for a
// project's stack, its own project's network. Each network is made with a label naming its
// owner, and one of the name without that label is never joined. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "stack/stack_file.h"

namespace vt::stack {

inline constexpr std::string_view kStackNetworkPrefix = "mv_stack_";

// "mv_proj_" and the slug with "_" for "-", cut to 63 bytes, trailing "_" and "-" stripped.
std::string ProjectNetworkName(std::string_view slug);

// The slug of a project's stack ("project-<slug>"), "" for any other stack.
std::string_view ProjectSlugOf(std::string_view stack);

// The network a stack file's network name stands for.
struct NetworkPlan {
  std::string engine_name;
  std::map<std::string, std::string> labels;  // the owner the network must carry
};

// Fails (InvalidArgument) for one of the engine's own modes ("host", "none", "bridge",
// "default", "container:..."; in any case), a project network other than the stack's own
// project's, and a name that is not 1 to 64 letters, digits, "_", "." or "-" starting with a
// letter or digit.
base::Result<NetworkPlan> PlanNetwork(std::string_view stack, std::string_view network);

// Every network of the file's docker services planned; the first refusal, naming its service.
// Run before anything of a deploy is made.
base::Status CheckNetworks(const StackFile& file);

// The engine names of every network the file's docker services join (each once, plannable
// ones only).
std::vector<std::string> EngineNetworks(const StackFile& file);

}  // namespace vt::stack
