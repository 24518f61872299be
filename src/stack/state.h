// The state record of a deployed stack ("state.json" in its directory) and its companions:
// the record as it stood before the last deploy (".previous") and the record of the last
// manual rollback (".rollback"). Files are written whole (temporary name, rename) with mode
// 0640 in a directory of mode 0750, so a reader never sees half a record. Stateless.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace vt::stack {

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStackFile = "stack.yaml";

struct SvcState {
  std::string type;
  std::string process_id;    // left out when empty
  std::string container_id;  // left out when empty
  std::string status;        // "starting", "running", "failed", "removed", "stopped"
  std::string error;         // left out when empty
};

struct State {
  std::string name;
  std::string deployed_at;  // RFC 3339, UTC, whole seconds
  std::string status;       // "deploying", "running", "failed", "rolled_back", "stopped", "deleted"
  std::string yaml_hash;  // SHA-256 of the deployed stack file, lower-case hex; left out when empty
  // Why the stack is "failed" when no service entry tells ("interrupted": the node stopped
  // during the deploy); left out when empty.
  std::string error;
  std::map<std::string, SvcState> services;
  // The panel user whose deploy made the record, whose host account the stack's processes run
  // as when the node finishes a deploy cut short; left out when empty (no caller), and of the
  // API's form.
  std::string deployed_by;
};

base::Json StateJSON(const State& s);
// The file text: two blanks of indentation, no final line break.
base::Result<std::string> FormatState(const State& s);
// Decodes a record; fails on text that is no JSON object of the record's shape.
base::Result<State> ParseState(std::string_view text);

// "read state: <cause>" (a missing file keeps code NotFound) or "parse state: <cause>".
base::Result<State> LoadStateFile(const std::string& path);
// Writes `s` to `path` (temporary file, rename); creates the directory with mode 0750.
// Errors: "marshal state: ...", "create state dir: ...", "write state temp file: ...".
base::Status SaveStateFile(const std::string& path, const State& s);

}  // namespace vt::stack
