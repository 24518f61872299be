// The node's mesh ingress integration as a part: it holds the current mesh ingress client (or
// none) behind a read-write lock, builds it from the configuration at start-up and again when
// the settings change, and hands every replacement to its subscribers (the stack deploy
// callbacks), outside its lock. Readers keep using the client they took even after a
// replacement. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "config/config.h"
#include "meshingress/client.h"
#include "module/part.h"

namespace vt::meshingress {

// The client of `cfg`'s mesh ingress settings (New's errors); `transport` as in Client::New.
base::Result<std::shared_ptr<const Client>> ClientFromConfig(
    const config::Config& cfg, std::shared_ptr<const Transport> transport = nullptr);

class IngressPart final : public module::Part {
 public:
  using Subscriber = std::function<void(std::shared_ptr<const Client>)>;

  // Builds the first client when `cfg` enables mesh ingress and logs the outcome; a null `cfg`
  // leaves the node without a client. Logs a warning whenever the insecure-TLS setting is on.
  explicit IngressPart(const config::Config* cfg,
                       std::shared_ptr<const Transport> transport = nullptr);

  std::string_view Name() const override { return "mesh ingress integration"; }
  void RegisterRoutes(module::RouteRegistrar&) override {}

  // The current client, or null.
  std::shared_ptr<const Client> current() const;
  // Replaces the client (null for none), then calls every subscriber with it.
  void Set(std::shared_ptr<const Client> client);
  // Calls `fn` at once with the current client and again after every replacement.
  void Subscribe(Subscriber fn);
  // Rebuilds the client from `cfg`: a new client when mesh ingress is enabled, none when not.
  // On an error the current client stays as it is.
  base::Status Reconfigure(const config::Config& cfg);

 private:
  const std::shared_ptr<const Transport> transport_;
  mutable base::SharedMutex mu_;
  std::shared_ptr<const Client> client_ VT_GUARDED_BY(mu_);
  base::Mutex subscribers_mu_;  // Held while subscribers are called, so they see
  std::vector<Subscriber> subscribers_ VT_GUARDED_BY(subscribers_mu_);  // Replacements in order.
};

std::unique_ptr<IngressPart> NewPart(const config::Config* cfg);

}  // namespace vt::meshingress
