// Mount pins and inert trees. A container the node starts itself is created with each bind mount's
// source set to a directory of the node's own (<pin root>/<container>/<n>) instead of the tenant's
// path. Right before each start the node walks the tenant's path once more without following a
// link, binds the directory that walk opened onto the pin, asks the engine to start, and takes the
// pin down again: the container keeps its own copy of the mount, and the path the engine
// resolves holds nothing a tenant can rename or replace by a link between check and start.
// Every bind source (or the workload tree it lies in) is also mounted onto itself with nosuid
// and nodev before a start, so a set-user-ID file or a device node that a container leaves there
// gives a host process nothing. Stateless functions; a PinSet belongs to the one start it serves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "base/result.h"

namespace vt::docker {

struct SourceOwner;  // docker/create.h

// The container label that records the real source of pinned mount <n>.
inline constexpr std::string_view kMountSourceLabel = "morvek.mount-source.";

// The pin of mount `index` of container `name` below `root`.
std::string PinPath(const std::string& root, const std::string& name, size_t index);

// Makes `root` (mode 0700) and tells whether this process may bind-mount there; the reason is
// returned when it may not.
base::Status CheckCanPin(const std::string& root);

// Fails when the process serving the engine's socket lives in another mount namespace, where
// the pins would stand empty; passes when that cannot be told (no answer, no /proc access).
base::Status CheckEngineSeesPins(const std::string& socket_path);

// Makes the empty pins of a container about to be created: pin <n> is a directory (mode 0700),
// or an empty file (mode 0600) where `dirs[n]` is false, since a file can only be bound onto a
// file.
base::Status MakePins(const std::string& root, const std::string& name,
                      const std::vector<bool>& dirs);

// A descriptor of what `fd` names (a directory or a file) on a mount that ignores set-user-ID
// bits and device nodes: `fd` itself (duplicated) when its mount does already, else a copy of
// its mount attached on top of it with nosuid and nodev (so the host's path to it gets them
// too), and then `path` is added to the list file `remember` (when given; see ReapplyInert).
// Messages: "make mount source %q inert: <step>: <errno text>".
base::Result<base::Fd> InertView(const base::Fd& fd, const std::string& path,
                                 const std::string& remember = "");

// InertView of the directory `root` (followed through links: the host's administrator sets
// it), when it exists; the descriptor is not kept.
base::Status MakeTreeInert(const std::string& root, const std::string& remember = "");

// The list file of what was made inert, beside the pins below `root`.
std::string InertListPath(const std::string& root);

// Makes every path of the list inert again (those mounts end with the host's restart, the files
// below them do not): each walked again without following a link below its allowed root, or,
// for a workload tree, opened as MakeTreeInert does. Failures are logged.
void ReapplyInert(const std::string& list);

// Removes the (empty, unmounted) pins of a removed container; never removes what lies inside a
// pin.
void RemovePins(const std::string& root, const std::string& name);

// Takes down every pin still mounted below `root` (left by a start that a crash interrupted).
void ClearPins(const std::string& root);

// The pins of one start, taken down when the set goes.
class PinSet {
 public:
  PinSet() = default;
  PinSet(PinSet&& o) noexcept : pins_(std::move(o.pins_)) { o.pins_.clear(); }
  PinSet& operator=(PinSet&&) = delete;
  PinSet(const PinSet&) = delete;
  ~PinSet();

  // Binds the directory or file `source` names (walked again from its allowed root without
  // following a link, so it must still be canonical), made inert (InertView), onto `pin`. A
  // missing directory is made again; a missing file is not. Fails with the walk's error, "mount
  // path %q is no longer canonical", "mount source %q is missing", "mount source %q is no longer
  // a directory" (or "... a file"), InertView's, or "pin mount source %q: <errno text>". With
  // an `owner`, what the walk opened must be that account's (OpenMountSource's refusal): the
  // check and the bind act on one descriptor, so nothing swapped in after the check is bound.
  base::Status Pin(const std::string& source, const std::string& pin,
                   const std::string& remember = "", const SourceOwner* owner = nullptr);

 private:
  std::vector<std::string> pins_;
};

}  // namespace vt::docker
