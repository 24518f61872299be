// RouteTable: the routes of the control API as data (pattern, chain, permission or role), kept
// beside the router they are registered on, so tests can walk every route. Built once by the
// server's constructor and read-only afterwards; safe to read from any thread after that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "module/routes.h"

namespace vt::server {

// The vocabulary lives with the module seam; the server's code keeps its short names.
using module::ChainKind;
using module::ChainName;
using module::RouteInfo;

}  // namespace vt::server
