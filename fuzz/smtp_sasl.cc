// The SASL exchanges PLAIN and LOGIN on their own: the input's first byte picks the mechanism,
// the rest is cut at each "\n" into the decoded responses (the first one the initial response when
// it is not empty). An exchange that reports success must have been given the right user and
// password.
#include "smtp/sasl.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  if (size == 0) return 0;
  bool accepted = false;
  auto check = [&](std::string_view user, std::string_view pass) -> base::Status {
    if (user == "alice" && pass == "secret") {
      accepted = true;
      return base::Ok();
    }
    return base::Unauthenticated("invalid credentials");
  };
  auto server = (data[0] & 1) ? smtp::NewPlainServer(check) : smtp::NewLoginServer(check);
  const auto responses = fuzz::SplitParts(fuzz::Text(data + 1, size - 1), '\n');
  for (size_t i = 0; i < responses.size(); ++i) {
    std::optional<std::string_view> r = responses[i];
    if (i == 0 && r->empty()) r.reset();
    auto step = server->Next(r);
    if (!step) break;
    if (step->done) {
      if (!accepted) fuzz::Fail("exchange done without a good password", fuzz::Text(data, size));
      break;
    }
  }
  return 0;
}
