// The live configuration as the server's parts reach it: a getter that returns the snapshot in
// force (valid while held; null when the node runs on the defaults) and a publisher that swaps
// in a new one whole. The server hands both out; they may be called from any request thread.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"

namespace vt::module {

using ConfigSnapshot = std::function<std::shared_ptr<const config::Config>()>;
using ConfigPublisher = std::function<void(std::shared_ptr<const config::Config>)>;

}  // namespace vt::module
