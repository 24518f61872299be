/*
 * Fetches a JSON manifest over HTTP, compares its version with the running one and publishes the
 * outcome as a Status. The periodic task calls CheckOnce, which goes through Fetch, the JSON
 * parser and CompareVersions, then replaces the shared status in one assignment under the lock.
 * The request itself runs with no lock held, so GetStatus never waits for the network.
 */
#include "update/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/client.h"

namespace vt::update {
namespace {

// The manifest is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr int kMaxRedirects = 10;

// "V1.2.10-rc" becomes {1, 2, 10}, "1.x.3" stops at the x and gives {1}, and "dev" gives an empty
// list, which compares like version 0.
std::vector<long long> ParseVersion(std::string_view text) {
  std::string v = base::AsciiLower(text);
  if (base::StartsWith(v, "v")) v.erase(0, 1);
  std::string_view s = base::TrimSpace(v);
  // Without a suffix the search returns npos, and substr then keeps the whole text.
  s = s.substr(0, s.find_first_of("-+"));
  std::vector<long long> out;
  for (const auto& part : base::Split(s, '.')) {
    long long n = 0;
    if (!base::ParseInt64(base::TrimSpace(part), &n)) break;
    out.push_back(n);
  }
  return out;
}

// The text member `name` of the manifest; absent and null read as empty.
base::Result<std::string> TextMember(const base::Json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::InvalidArgument(fmt::format("{} must be a string", name));
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const auto va = ParseVersion(a);
  const auto vb = ParseVersion(b);
  // Runs to the length of the longer list, so {1, 2} equals {1, 2, 0} but is older than {1, 2, 0,
  // 1}.
  for (size_t i = 0; i < std::max(va.size(), vb.size()); ++i) {
    const long long x = i < va.size() ? va[i] : 0;
    const long long y = i < vb.size() ? vb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The task is built from `interval_`, not from the raw argument, so it gets the corrected value.
// This relies on `interval_` being declared before `task_`.
Checker::Checker(std::string url, base::Duration interval, std::string current,
                 const base::Clock& clock, base::Duration request_timeout)
    : url_(base::TrimSpace(url)),
      interval_(interval > base::Duration::zero() ? interval : kDefaultInterval),
      current_(current.empty() ? "dev" : std::move(current)),
      clock_(clock),
      request_timeout_(request_timeout),
      task_("[update] checker", clock, interval_, base::PeriodicTask::FirstRun::kAtStart,
            [this](std::stop_token stop) { CheckOnce(stop); }) {
  // Lets GetStatus report the version before the first check. No lock is needed because the task
  // starts only in Start.
  status_.current = current_;
}

Checker::~Checker() { Stop(); }

void Checker::Start() { task_.Start(); }

void Checker::Stop() { task_.Stop(); }

Checker::Fetched Checker::Fetch(std::stop_token stop) const {
  Fetched out;
  // Redirects are followed on the manifest's own host only.
  const http::ClientReply r = http::Fetch(
      {.url = url_},
      {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout_),
       .stop = stop,
       .max_redirects = kMaxRedirects,
       .max_body = kMaxManifestBytes,
       .fail_over_cap = true});
  using Failure = http::ClientReply::Failure;
  switch (r.failure) {
    case Failure::kNone:
      out.status = r.status;
      out.body = r.body;
      break;
    case Failure::kCancelled:
    case Failure::kDeadline:
      out.error = "update check cancelled";
      break;
    case Failure::kTooLarge:
      out.error = "version manifest too large";
      break;
    case Failure::kTransport:
      out.error = fmt::format("Get {}: {}", base::Quote(url_), r.error);
      break;
  }
  return out;
}

void Checker::CheckOnce(std::stop_token stop) {
  // Each check starts from an empty status, so a failure also clears the version, channel and
  // availability found by an earlier check.
  Status s;
  s.current = current_;
  s.checked_at = base::FormatRFC3339(clock_.Now());
  auto fail = [&](std::string error) {
    s.error = std::move(error);
    base::WriterLock lock(mu_);
    status_ = s;
  };
  if (url_.empty()) return fail(std::string(kChecksOffError));

  const Fetched got = Fetch(stop);
  if (!got.error.empty()) return fail(got.error);
  if (got.status != 200) return fail(fmt::format("repo responded {}", got.status));
  auto doc = base::ParseJSON(got.body);
  if (!doc) return fail("invalid version manifest: " + doc.error().message());
  // A manifest of plain `null` is accepted and read as one without members: `latest` stays empty
  // and compares as 0, so no update is reported.
  if (!doc->is_object() && !doc->is_null()) {
    return fail("invalid version manifest: the manifest must be a JSON object");
  }
  if (doc->is_object()) {
    // Both members are checked before either is stored, so a bad channel discards a good version
    // too.
    auto version = TextMember(*doc, "version");
    auto channel = TextMember(*doc, "channel");
    if (!version) return fail("invalid version manifest: " + version.error().message());
    if (!channel) return fail("invalid version manifest: " + channel.error().message());
    s.latest = *version;
    s.channel = *channel;
  }
  s.available = CompareVersions(s.latest, s.current) > 0;
  base::WriterLock lock(mu_);
  status_ = s;
}

Status Checker::GetStatus() const {
  base::ReaderLock lock(mu_);
  return status_;
}

std::unique_ptr<Checker> CheckerFromConfig(const config::Config& cfg, std::string version) {
  if (!cfg.update_check_enabled) {
    return std::make_unique<Checker>("", kDefaultInterval, std::move(version));
  }
  // Capped so the interval stays far inside the nanosecond range of a duration.
  const int64_t seconds = std::min<int64_t>(cfg.update_check_interval_seconds, 1'000'000'000);
  // An interval of zero or less passes through here and becomes the default in the constructor. At
  // the cap, 10^9 seconds are 10^18 nanoseconds, below the 64-bit limit of about 9.2 * 10^18.
  return std::make_unique<Checker>(cfg.update_check_url, std::chrono::seconds(seconds),
                                   std::move(version));
}

}  // namespace vt::update
