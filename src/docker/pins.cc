/*
 * Sets up, uses and takes down the bind mounts that stand in for a container's mount sources.
 * MakePins lays out empty targets numbered from 0, PinSet::Pin opens a source, passes the
 * descriptor through InertView and binds the result onto a target, and the set's destructor
 * unmounts what it bound. From the open to the bind the work follows descriptors rather than the
 * source's path. State that outlives a call is kept in the kernel's mount table, which RemovePins
 * and ClearPins read back, and in the list file that Remember writes and ReapplyInert replays.
 */
#include "docker/pins.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/beneath.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "docker/create.h"

namespace vt::docker {
namespace {

// An existing directory is accepted with the mode it has. The lstat does not follow a link, so a
// link or a file standing at `path` ends as ENOTDIR instead of being used as a pin directory.
base::Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::OSError("make pin directory", path, errno);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::OSError("make pin directory", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::OSError("make pin directory", path, ENOTDIR);
  return base::Ok();
}

// The link's text names the namespace, so two equal texts mean the same one. readlink writes no
// terminating zero, hence the length; a failed read gives an empty text, which the caller takes as
// "cannot tell".
std::string NamespaceOf(const char* proc) {
  char buf[128];
  const ssize_t n = ::readlink(proc, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Mount points of /proc/self/mountinfo below `root`, deepest first. The field is escaped
// (\040 for a space and so on): names the node makes never need it.
std::vector<std::string> MountsBelow(const std::string& root) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, rootfield, point;
    if (!(fields >> id >> parent >> dev >> rootfield >> point)) continue;
    // A mount on `root` itself is left out; only what is mounted below it counts.
    if (point != root && base::IsPathInside(point, root)) out.push_back(point);
  }
  // A mount inside another has the longer path, so "/p/c/0/sub" comes before "/p/c/0" and is
  // unmounted first.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

// Indexes must run from 0 without a gap, because RemovePins counts up until a pin is missing.
std::string PinPath(const std::string& root, const std::string& name, size_t index) {
  return root + "/" + name + "/" + std::to_string(index);
}

base::Status CheckCanPin(const std::string& root) {
  VT_TRY(MakeDir(root));
  // Tries a real bind of `root` onto itself, since only the kernel's answer tells whether mounting
  // is permitted here; the trial mount is detached at once.
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return base::OSError("bind-mount", root, errno);
  }
  ::umount2(root.c_str(), MNT_DETACH);
  return base::Ok();
}

base::Status CheckEngineSeesPins(const std::string& socket_path) {
  base::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test keeps room for the terminating zero that the copy below includes.
  if (!sock.valid() || socket_path.size() >= sizeof addr.sun_path) return base::Ok();
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // An engine that does not answer fails the start itself.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Ok();
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::Ok();
  const std::string self = NamespaceOf("/proc/self/ns/mnt");
  const std::string engine = NamespaceOf(("/proc/" + std::to_string(cred.pid) + "/ns/mnt").c_str());
  if (self.empty() || engine.empty() || self == engine) return base::Ok();
  return base::FailedPrecondition(
      "the engine does not share the node's mount namespace, so it would see the mount pins "
      "empty");
}

base::Status MakePins(const std::string& root, const std::string& name,
                      const std::vector<bool>& dirs) {
  VT_TRY(MakeDir(root));
  VT_TRY(MakeDir(root + "/" + name));
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string pin = PinPath(root, name, i);
    if (dirs[i]) {
      VT_TRY(MakeDir(pin));
      continue;
    }
    // Without O_EXCL a pin file left from before is taken again; O_NOFOLLOW refuses a link in its
    // place, and a directory there fails the open for writing.
    base::Fd f(::open(pin.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!f.valid() || ::fstat(f.get(), &st) != 0) return base::OSError("make pin file", pin, errno);
    if (!S_ISREG(st.st_mode)) return base::OSError("make pin file", pin, EISDIR);
  }
  return base::Ok();
}

std::string InertListPath(const std::string& root) { return root + "/inert-sources"; }

namespace {

// The line of the list for a workload tree (opened as the administrator set it) and for a mount
// source (walked as a start walks it).
constexpr std::string_view kTreeLine = "tree ", kSourceLine = "source ";

// Adds the line of `path` to the list file when it is not there yet.
void Remember(const std::string& list, const std::string& path, bool tree) {
  // ReapplyInert passes no list, so replaying the entries does not write the file it came from.
  if (list.empty()) return;
  // The list holds one entry per line, so a line break in a name would read back as two entries.
  if (path.find('\n') != std::string::npos) {
    base::Logf("[docker] not listing the inert mount {}: its name holds a line break", path);
    return;
  }
  std::string text;
  if (auto have = base::ReadFile(list); have) text = std::move(have).value();
  const std::string entry = std::string(tree ? kTreeLine : kSourceLine) + path;
  // Whole lines are compared: "source /a" does not match "source /a/b", nor "tree /a".
  for (std::string_view line : base::Split(text, '\n')) {
    if (line == entry) return;
  }
  text += entry + "\n";
  if (auto st = base::WriteFileAtomic(list, text, 0600); !st) {
    base::Logf("[docker] list the inert mount {}: {} (it is made inert again at its next start)",
               path, st.error().message());
  }
}

base::Result<base::Fd> MakeInert(const base::Fd& fd, const std::string& path,
                                 const std::string& remember, bool is_tree) {
  // Reads errno, so it has to be called directly after the step that failed.
  auto fail = [&](const char* step) {
    return base::Internal("make mount source " + base::Quote(path) + " inert: " + step + ": " +
                          std::strerror(errno));
  };
  struct statvfs sv {};
  if (::fstatvfs(fd.get(), &sv) != 0) return fail("statvfs");
  // Both flags are needed to stop here. After a first call the path opens on the mount put there,
  // which has both, so a second start adds no further mount and no list entry.
  if ((sv.f_flag & ST_NOSUID) != 0 && (sv.f_flag & ST_NODEV) != 0) {
    base::Fd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) return fail("dup");
    return dup;
  }
  // A copy of the mount (with what is mounted below it) that ignores set-user-ID bits and device
  // nodes, put on top of exactly what `fd` names: no path is resolved on the way.
  base::Fd tree(::open_tree(fd.get(), "",
                            OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
  if (!tree.valid()) return fail("open_tree");
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  // The flags are set while the copy is still detached, so it never appears at the path without
  // them.
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
    return fail("mount_setattr");
  }
  if (::move_mount(tree.get(), "", fd.get(), "",
                   MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    return fail("move_mount");
  }
  base::Logf("[docker] mounted {} onto itself with nosuid and nodev", path);
  Remember(remember, path, is_tree);
  // `fd` still refers to the mount underneath, without the new flags; callers must go on with the
  // returned descriptor.
  return tree;
}

}  // namespace

base::Result<base::Fd> InertView(const base::Fd& fd, const std::string& path,
                                 const std::string& remember) {
  return MakeInert(fd, path, remember, false);
}

base::Status MakeTreeInert(const std::string& root, const std::string& remember) {
  base::Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return base::Ok();
    return base::OSError("open workload tree", root, errno);
  }
  // The mount stays attached after `view` is closed, as it belongs to the namespace and not to the
  // descriptor.
  VT_ASSIGN_OR_RETURN(base::Fd view, MakeInert(fd, root, remember, true));
  return base::Ok();
}

void ReapplyInert(const std::string& list) {
  auto text = base::ReadFile(list);
  if (!text) return;
  for (std::string_view line : base::Split(*text, '\n')) {
    base::Status st = base::Ok();
    if (base::StartsWith(line, kTreeLine)) {
      st = MakeTreeInert(std::string(line.substr(kTreeLine.size())));
    } else if (base::StartsWith(line, kSourceLine)) {
      const std::string path(line.substr(kSourceLine.size()));
      // With false, as Pin passes for a file, a source directory that has gone is not made again;
      // the invalid descriptor is then passed over.
      auto opened = OpenMountSource(path, false);
      if (!opened) {
        st = opened.error();
      } else if (opened->fd.valid()) {
        if (auto view = InertView(opened->fd, path); !view) st = view.error();
      }
    }
    // One failed entry does not stop the rest. A line with neither prefix leaves `st` Ok and is
    // skipped.
    if (!st) base::Logf("[docker] {}", st.error().message());
  }
}

void RemovePins(const std::string& root, const std::string& name) {
  const std::string dir = root + "/" + name;
  // Unmounting comes first: rmdir and unlink fail with EBUSY on a mount point.
  for (const std::string& point : MountsBelow(dir)) ::umount2(point.c_str(), MNT_DETACH);
  for (size_t i = 0;; ++i) {
    const std::string pin = PinPath(root, name, i);
    // For a directory pin 0 and a file pin 1: rmdir removes 0, fails on 1 with ENOTDIR so that it
    // is unlinked, and finds no 2, which ends the loop. A directory that is not empty is left
    // standing.
    if (::rmdir(pin.c_str()) == 0) continue;
    if (errno == ENOENT) break;
    if (errno == ENOTDIR) ::unlink(pin.c_str());
  }
  ::rmdir(dir.c_str());
}

// Takes down pins in use as well, since the mount table does not tell them from leftovers; it must
// not run while a start holds a PinSet.
void ClearPins(const std::string& root) {
  for (const std::string& point : MountsBelow(root)) {
    if (::umount2(point.c_str(), MNT_DETACH) == 0) {
      base::Logf("[docker] took down the mount pin {} left by an interrupted start", point);
    }
  }
}

PinSet::~PinSet() {
  for (auto it = pins_.rbegin(); it != pins_.rend(); ++it) {
    if (::umount2(it->c_str(), MNT_DETACH) != 0) {
      base::Logf("[docker] take down mount pin {}: {}", *it, std::strerror(errno));
    }
  }
}

base::Status PinSet::Pin(const std::string& source, const std::string& pin,
                         const std::string& remember, const SourceOwner* owner) {
  struct stat pst {};
  // The pin's own type, fixed by MakePins, decides what the source must be, so the pin has to
  // exist before this call.
  if (::lstat(pin.c_str(), &pst) != 0) return base::OSError("pin mount source", pin, errno);
  const bool dir = S_ISDIR(pst.st_mode);
  VT_ASSIGN_OR_RETURN(OpenedMountSource opened, OpenMountSource(source, dir, owner));
  // A refusal arrives inside a successful result, so it needs its own test besides the error
  // return above.
  if (!opened.refusal.empty()) {
    return base::WithReason(base::PermissionDenied(opened.refusal),
                            base::ErrorReason::kMountRefused);
  }
  if (opened.path != source) {
    return base::PermissionDenied("mount path " + base::Quote(source) + " is no longer canonical");
  }
  if (!opened.fd.valid()) {
    return base::FailedPrecondition("mount source " + base::Quote(source) + " is missing");
  }
  // The kernel binds a directory only onto a directory and a file only onto a file.
  if (opened.is_dir != dir) {
    return base::PermissionDenied("mount source " + base::Quote(source) + " is no longer a " +
                                  (dir ? "directory" : "file"));
  }
  VT_ASSIGN_OR_RETURN(base::Fd inert, InertView(opened.fd, source, remember));
  // The descriptor's /proc link names exactly what the walk opened: the kernel binds that one,
  // whatever the path names by now.
  const std::string from = "/proc/self/fd/" + std::to_string(inert.get());
  // A bind copies the flags of the mount it starts from, so binding `inert` rather than
  // `opened.fd` is what makes the pin nosuid and nodev. MS_REC brings along what is mounted below
  // the source.
  if (::mount(from.c_str(), pin.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return base::Internal("pin mount source " + base::Quote(source) + ": " + std::strerror(errno));
  }
  // Recorded only after the bind succeeded, so the destructor does not unmount a pin this set did
  // not mount.
  pins_.push_back(pin);
  return base::Ok();
}

}  // namespace vt::docker
