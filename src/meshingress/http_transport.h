// The mesh ingress client's transport on the node's HTTP client (http/client.h): proxy settings
// from the environment, no redirect followed, a 15-second limit per request, and the
// coordinator's certificate unchecked only when `insecure_tls` is set. Stateless and
// thread-safe.
#pragma once

#include <memory>

#include "meshingress/client.h"

namespace vt::meshingress {

std::shared_ptr<const Transport> NewHTTPTransport(bool insecure_tls);

}  // namespace vt::meshingress
