// Starting the commands that users define (cron jobs, supervised services) as host processes.
// A child never inherits the node's privileges, environment or descriptors: when the node runs
// as root the child runs as an unprivileged user with its supplementary groups cleared, always
// with PR_SET_NO_NEW_PRIVS, the environment it is given and nothing open above descriptor 2.
// Child owns the process until it is reaped; its destructor kills and reaps a child still
// running. Spawn is safe from any thread; one Child is used by one thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workload/account.h"

namespace vt::process {

// The identity a child runs as: the uid, its only group and HOME. Which account tenant work
// runs as is decided in one place only, workload/account.h.
using Credentials = workload::Account;

// The whole environment of a child: PATH, LANG, TZ (the node's zone when it names one) and
// HOME (the credentials' home, else the node user's), then `extra` ("KEY=value", later entries
// win over earlier ones of the same key).
std::vector<std::string> MinimalEnvironment(const std::optional<Credentials>& credentials,
                                            const std::vector<std::string>& extra = {});

// {"sh", "-c", command}: a command line run by the system shell.
std::vector<std::string> ShellCommand(std::string_view command);

struct SpawnOptions {
  // The program and its arguments; a program name without "/" is looked up in the PATH of
  // `env` (the standard search path when it has none).
  std::vector<std::string> argv;
  // The file to execute, when set; argv[0] is then only the name the program sees.
  std::string program;
  std::string dir;                         // working directory; "" is "/"
  std::vector<std::string> env;            // the child's whole environment
  std::optional<Credentials> credentials;  // switch to this identity (the node must be root)
  bool new_process_group = true;           // the child leads a process group of its own
  // Standard output and error: both into one pipe (kMerged), each into its own (kSeparate), or
  // to the null device. Standard input is always the null device.
  enum class Output { kNull, kMerged, kSeparate };
  Output output = Output::kMerged;
  // Called in the parent with the child's pid while the child is held before it runs anything
  // of its own (it already leads its process group when new_process_group is set), so that a
  // record of the child exists, and its limits apply, before the child can do anything. A child
  // whose parent dies while it is held, or whose held step fails, ends without running the
  // program; Spawn then returns the held step's error.
  std::function<base::Status(pid_t)> held;
  // RLIMIT_NPROC of the child when above 0: the bound on the processes of its user id, for
  // hosts where no cgroup can bound the child's own processes.
  int64_t max_user_processes = 0;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Read ends of the output pipes, -1 when there is none or after CloseOutput.
  int output_fd() const { return out_fd_; }
  int error_fd() const { return err_fd_; }
  void CloseOutput();

  // The wait status once the child has ended (waitpid's), nothing while it runs.
  std::optional<int> TryWait();
  // Blocks until the child has ended; its wait status.
  int Wait();
  // Sends `sig` to the child's process group (to the child alone without one of its own).
  void Kill(int sig);

 private:
  friend base::Result<Child> Spawn(const SpawnOptions& options);
  Child(pid_t pid, bool own_group, int out_fd, int err_fd)
      : pid_(pid), own_group_(own_group), out_fd_(out_fd), err_fd_(err_fd) {}
  void Release();

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  int status_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts the child and returns once it has exec'd its program. Errors name the step that failed
// in the child ("chdir /srv/app: Permission denied", "exec sh: No such file or directory").
base::Result<Child> Spawn(const SpawnOptions& options);

}  // namespace vt::process
