// What the system part reads of the server: the live configuration, the listener's TLS state,
// the built parts and the update checker. The view holds references into `s`, which outlives
// the part it is given to.
#pragma once

#include <string>

#include "meshingress/part.h"
#include "system/part.h"

namespace vt::server {

class Server;

system::NodeView SystemView(Server& s, meshingress::IngressPart* mesh, std::string version);

}  // namespace vt::server
