#include "net/writer.h"

#include <map>

#include "base/invariant.h"
#include "base/mutex.h"

namespace vt::net {
namespace {

struct Undelivered {
  base::Mutex mu;
  std::map<std::string, uint64_t, std::less<>> counts VT_GUARDED_BY(mu);
};

Undelivered& UndeliveredState() {
  static Undelivered* state = new Undelivered();  // never destroyed: counts may come during exit
  return *state;
}

}  // namespace

void CountUndelivered(std::string_view what) {
  Undelivered& u = UndeliveredState();
  base::MutexLock lock(u.mu);
  auto it = u.counts.find(what);
  if (it == u.counts.end()) it = u.counts.emplace(std::string(what), 0).first;
  ++it->second;
}

void CountUndelivered(std::string_view what, const base::Status& sent) {
  if (!sent) CountUndelivered(what);
}

std::vector<std::pair<std::string, uint64_t>> UndeliveredCounts() {
  Undelivered& u = UndeliveredState();
  base::MutexLock lock(u.mu);
  return {u.counts.begin(), u.counts.end()};
}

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
