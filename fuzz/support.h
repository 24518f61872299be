// Helpers shared by the fuzz targets: a protocol session over a socket pair fed with the fuzz
// input, a loopback HTTP peer that answers every request with a canned reply (for the clients
// of the Docker engine and of object storage), and the splitting of one input into parts.
// Everything here is for the fuzz targets only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/conn.h"

namespace vt::fuzz {

// Stops the run with a message on standard error: a broken invariant is a finding.
[[noreturn]] void Fail(std::string_view what, std::string_view detail);

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `sep` byte (the last part may be empty).
std::vector<std::string_view> SplitParts(std::string_view input, char sep);

// The client side of one connection: sends `input` on the socket while it reads what comes
// back, so neither side blocks on a full buffer, ends its stream once the input is out and
// reads until the peer closes; then closes the socket. Gives at most `keep` bytes of what was
// read. A peer that stays silent and open for 20 seconds is a finding (a hang).
std::string Exchange(int fd, std::string_view input, size_t keep = 0);

// Runs `serve` on the server end of a socket pair whose client end sends `input` and then ends
// its stream, reading and dropping everything the server writes. Returns what the server
// wrote (at most `keep` bytes of it).
std::string Converse(std::string_view input, const std::function<void(net::Conn&)>& serve,
                     size_t keep = 0);

// A loopback HTTP/1.1 peer on a unix socket or on 127.0.0.1 that answers every request with the
// current reply. A connection thread per client connection; requests may be kept alive.
class ReplyServer {
 public:
  // `unix_path` empty: TCP on 127.0.0.1 with a free port.
  explicit ReplyServer(std::string unix_path = "");
  ~ReplyServer();
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  // The reply every later request gets.
  void SetReply(int status, std::string content_type, std::string body);
  // "http://127.0.0.1:<port>" for TCP.
  std::string url() const;

 private:
  struct Client {
    int fd = -1;
    std::string in, out;
  };
  void Accept();
  void ServeClient(Client& c);
  // The current reply, whole.
  void Reply(std::string* out);

  std::string unix_path_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;           // Guarded by mu_.
  std::string type_, body_;    // Guarded by mu_.
  std::list<Client> clients_;  // Guarded by mu_ (each entry is used by its own thread).
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

}  // namespace vt::fuzz
