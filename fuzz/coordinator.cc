// Replies of the mesh coordinator to the ingress client: each input line is one reply, a status
// code, a blank and the body, handed out in turn (again from the first after the last) to the
// requests of a publish, an unpublish and a permission check.
#include <mutex>
#include <nlohmann/json.hpp>

#include "meshingress/client.h"
#include "support.h"

namespace {

using namespace vt;

class ScriptedTransport final : public meshingress::Transport {
 public:
  explicit ScriptedTransport(std::string_view script) {
    for (const std::string_view line : fuzz::SplitParts(script, '\n')) {
      const size_t blank = line.find(' ');
      meshingress::Response r;
      r.status = std::atoi(std::string(line.substr(0, blank)).c_str());
      if (blank != std::string_view::npos) r.body = line.substr(blank + 1);
      replies_.push_back(std::move(r));
    }
  }
  base::Result<meshingress::Response> Do(const meshingress::Request&, const meshingress::Call&,
                                         size_t max_body) const override {
    std::lock_guard lock(mu_);
    meshingress::Response r = replies_[next_++ % replies_.size()];
    if (r.body.size() > max_body) r.body.resize(max_body);
    if (r.status == 0) return base::Unavailable("connection refused");
    return r;
  }

 private:
  std::vector<meshingress::Response> replies_;
  mutable std::mutex mu_;
  mutable size_t next_ = 0;  // Guarded by mu_.
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto transport = std::make_shared<ScriptedTransport>(fuzz::Text(data, size));
  auto client = meshingress::Client::New("https://coordinator.example/api/", "token", "peer-1",
                                         "IPv4", "", false, transport);
  if (!client) fuzz::Fail("new client", client.error().message());
  meshingress::PublishSpec spec{.name = "web",
                                .public_host = "app.example.com",
                                .path = "/",
                                .target_port = 8080,
                                .upstream_protocol = "http"};
  (void)(*client)->Publish({}, spec);
  (void)(*client)->Unpublish({}, (*client)->ServiceName("shop", "app.example.com", "/"));
  (void)meshingress::ToJSON((*client)->Check({}));
  (void)meshingress::DecodeErrorMessage(fuzz::Text(data, size));
  return 0;
}
