// Whole HTTP/1.1 requests as a client sends them (request line, headers, chunked or sized
// bodies, pipelined requests) to the node's HTTP server on loopback, with a router whose
// handlers read what handlers read: path values, the query, cookies, JSON object bodies and
// multipart uploads.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "http/headers.h"
#include "http/multipart.h"
#include "http/query.h"
#include "http/request_body.h"
#include "http/router.h"
#include "http/server.h"
#include "http/status.h"
#include "net/listener.h"
#include "support.h"

namespace {

using namespace vt;

void ReadRequest(http::ResponseWriter& w, http::Request& r) {
  (void)r.DecodedPath();
  (void)r.RemoteIP();
  (void)r.Cookie("vantrell_session");
  (void)r.Query("page");
  (void)http::ParseQuery(r.raw_query);
  (void)http::ParseHTTPDate(r.headers.Get("If-Modified-Since"));
  for (const auto& [name, value] : r.headers) {
    (void)http::CanonicalHeaderKey(name);
    (void)http::HeaderHasToken(value, "close");
  }
  if (auto boundary = http::MultipartBoundary(r.headers.Get("Content-Type"))) {
    if (auto parts = http::ParseMultipart(r.body, *boundary)) {
      for (const auto& p : *parts)
        (void)http::HeaderParam(p.headers.Get("Content-Disposition"), "name");
    }
  } else if (auto obj = http::ParseObjectBody(r)) {
    std::string text;
    int64_t n = 0;
    if (obj->is_object()) {
      (void)http::ReadTextMember(*obj, "name", &text);
      (void)http::ReadIntMember(*obj, "size", &n);
    }
    (void)http::CutUTF8(text, 7);
  }
  w.header().Set("Content-Type", "text/plain");
  (void)w.Write(r.PathValue("id"));
}

struct Node {
  Node() {
    router.Handle("/api/v1/items/{id}", ReadRequest);
    router.Handle("POST /api/v1/upload", ReadRequest);
    router.Handle("GET /api/v1/items/{id}/files/{name}", ReadRequest);
    router.Handle("/", ReadRequest);
    http::ServerOptions options;
    options.max_body_bytes = 1 << 20;
    options.read_timeout = std::chrono::seconds(5);
    options.write_timeout = std::chrono::seconds(5);
    options.idle_timeout = std::chrono::seconds(5);
    options.max_connections_per_address = 100000;
    server = std::make_unique<http::Server>(options);
    auto l = net::Listener::Listen("127.0.0.1:0");
    if (!l) fuzz::Fail("listen", l.error().message());
    listener = std::move(l).value();
    port = listener->port();
    thread = std::thread([this] { (void)server->Serve(*listener, router.AsHandler()); });
  }
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<net::Listener> listener;
  int port = 0;
  std::thread thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server lives for the whole run and is never torn down.
  static Node* node = new Node();
  // Non-blocking, so that no signal (libFuzzer's timer) cuts the connect short: Exchange's own
  // poll waits for it to finish.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(node->port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    fuzz::Fail("connect", std::strerror(errno));
  }
  fuzz::Exchange(fd, fuzz::Text(data, size));
  return 0;
}
