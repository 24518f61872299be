// Test support: a MessageSink that gathers the whole message in memory and hands it to a
// function at its end, for fake sessions that look at messages whole (the node's own sessions
// spool them to disk instead).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "smtp/engine.h"

namespace vt::smtp {

class GatheringSink final : public MessageSink {
 public:
  using Done = std::function<HookResult(std::string message)>;
  explicit GatheringSink(Done done) : done_(std::move(done)) {}
  HookResult Write(std::string_view bytes) override {
    if (bytes.size() > kMessagePieceBytes) return Refuse("piece larger than promised");
    message_.append(bytes);
    return std::nullopt;
  }
  HookResult End() override { return done_(std::move(message_)); }

 private:
  Done done_;
  std::string message_;
};

inline std::unique_ptr<MessageSink> Gather(GatheringSink::Done done) {
  return std::make_unique<GatheringSink>(std::move(done));
}

}  // namespace vt::smtp
