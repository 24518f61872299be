#include "http/request.h"
#include "server/server.h"

namespace vt::server {

// Placeholder until the chain links land: passes straight to the handler.
http::Handler BuildChain(Server&, ChainKind, const std::string&, http::Handler handler) {
  return handler;
}

}  // namespace vt::server
