#include "net/writer.h"

#include "base/invariant.h"

namespace vt::net {

Writer::~Writer() {
  // A failure the writer held would be lost unseen: the owner never learnt whether its peer
  // got what was sent.
  VT_INVARIANT(!unchecked_, "connection writes never checked");
}

bool Writer::Write(std::string_view data) {
  return WriteV(std::span<const std::string_view>(&data, 1));
}

bool Writer::WriteV(std::span<const std::string_view> parts) {
  unchecked_ = true;
  if (!first_error_) return false;
  first_error_ = conn_.WriteV(parts);
  return first_error_.has_value();
}

base::Status Writer::Check() {
  unchecked_ = false;
  return first_error_;
}

}  // namespace vt::net
