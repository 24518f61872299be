// Replies of the object storage service to its client. The input's first line is the status
// code and the Content-Type, the rest the body that a loopback peer answers every request with;
// every call of the client is made against it, and the body is also decoded directly as each
// record. A record decoded from a reply is written and decoded again to the same text.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "objectstorage/client.h"
#include "objectstorage/records.h"
#include "support.h"

namespace {

using namespace vt;

template <typename T>
void Decode(const base::Json& doc) {
  T value;
  if (!objectstorage::FromJSON(doc, &value)) return;
  const base::Json written = objectstorage::ToJSON(value);
  T again;
  if (!objectstorage::FromJSON(written, &again))
    fuzz::Fail("a written record does not decode", written.dump());
  if (objectstorage::ToJSON(again) != written)
    fuzz::Fail("a record does not read back", written.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ReplyServer* peer = new fuzz::ReplyServer();
  static auto client =
      objectstorage::Client::New(peer->url(), "access", "secret", std::chrono::seconds(10));
  if (!client) fuzz::Fail("new client", client.error().message());
  const std::string_view text = fuzz::Text(data, size);
  const size_t lf = text.find('\n');
  const std::string_view head = text.substr(0, lf);
  const std::string body(lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1));
  const size_t blank = head.find(' ');
  int status = std::atoi(std::string(head.substr(0, blank)).c_str());
  if (status < 200 || status > 599) status = 200;
  peer->SetReply(status, blank == std::string_view::npos ? "" : std::string(head.substr(blank + 1)),
                 body);

  if (auto doc = base::ParseJSON(body)) {
    Decode<objectstorage::HealthStatus>(*doc);
    Decode<objectstorage::ProvisionResponse>(*doc);
    Decode<objectstorage::DeprovisionResponse>(*doc);
    Decode<objectstorage::GenerateCredentialsResponse>(*doc);
    Decode<objectstorage::UsageReport>(*doc);
    Decode<objectstorage::ProvisionRequest>(*doc);
  }
  (void)objectstorage::UpstreamMessage(body, "500 Internal Server Error");
  const auto& c = **client;
  (void)c.Health();
  objectstorage::ProvisionRequest provision{.app_id = "app", .bucket_name = "bucket"};
  (void)c.ProvisionBucket(provision);
  (void)c.DeprovisionBucket({.app_id = "app", .bucket_name = "bucket"});
  (void)c.Usage("bucket", "app");
  (void)c.SetQuota("bucket", {.enabled = true, .max_size = 1 << 20});
  (void)c.GenerateCredentials({.app_id = "app", .bucket_name = "bucket"});
  (void)c.RevokeCredentials("AKIA");
  return 0;
}
