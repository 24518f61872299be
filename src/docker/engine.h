// The HTTP transport to the engine's unix socket, on the node's HTTP client (http/client.h),
// pinned to API 1.41. Each request has a connection of its own; streams are read on demand,
// so a slow reader holds the daemon back instead of buffering without bound. Stateless and
// thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "docker/client.h"

namespace vt::docker {

inline constexpr const char* kAPIVersion = "v1.41";

struct Reply {
  long status = 0;
  std::string body;
};

class Engine {
 public:
  explicit Engine(std::string socket_path) : socket_(std::move(socket_path)) {}

  // One request; `path` starts with "/" and is sent below /v1.41 unless `versioned` is false.
  // A JSON `body` is sent with its content type. Replies of any status come back as Reply;
  // transport failures, deadlines and cancellation are errors.
  base::Result<Reply> Do(const Ctx& ctx, const std::string& method, const std::string& path,
                         const std::string* body = nullptr, bool versioned = true);
  // As Do, then: a status of 300 or above becomes the daemon's error (DaemonError).
  base::Result<Reply> DoOK(const Ctx& ctx, const std::string& method, const std::string& path,
                           const std::string* body = nullptr);
  // A request whose reply body is read through the stream. A failed status is an error
  // before any body is handed out.
  base::Result<std::unique_ptr<Stream>> Open(const Ctx& ctx, const std::string& method,
                                             const std::string& path);

  const std::string& socket_path() const { return socket_; }

 private:
  std::string socket_;
};

// "Error response from daemon: <message>" with the code of the status: 404 NotFound, 400
// InvalidArgument, 409 AlreadyExists (conflict), others Internal.
base::Error DaemonError(long status, const std::string& body);

}  // namespace vt::docker
