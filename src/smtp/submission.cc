#include "smtp/submission.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <set>

#include "base/dropped.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "maildir/spool_file.h"
#include "smtp/message_headers.h"
#include "smtp/sasl.h"

namespace vt::smtp {
namespace {

constexpr auto kWindow = std::chrono::seconds(60);
// The longest header line a message may hold, its line end not counted.
constexpr size_t kMaxHeaderLineBytes = 998;
// The largest header section a message may have: its fields are parsed into memory, which a
// header of many tiny fields would otherwise fill, however the body is spooled.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

// The header section of `message`: the bytes before its first empty line (all of a message
// without one); nullopt when that is more than kMaxHeaderBytes.
std::optional<std::string_view> HeaderSection(std::string_view message) {
  const std::string_view window = message.substr(0, kMaxHeaderBytes + 2);
  size_t pos = 0;
  while (pos < window.size()) {
    const size_t lf = window.find('\n', pos);
    if (lf == std::string_view::npos) break;
    std::string_view line = window.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return message.substr(0, pos);
    pos = lf + 1;
  }
  if (message.size() <= kMaxHeaderBytes) return message;
  return std::nullopt;
}

struct Address {
  std::string local;
  std::string domain;
};

// Splits at the first "@"; nullopt without one.
std::optional<Address> SplitAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return Address{std::string(address.substr(0, at)), std::string(address.substr(at + 1))};
}

// Drops the times not after `cutoff` from the front of a window.
void Prune(std::deque<base::Time>& times, base::Time cutoff) {
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

// The answer when a message cannot be spooled: its sender may try again.
Refusal SpoolRefusal(const base::Error& err) {
  if (err.Is(base::ErrorReason::kBusy)) {
    return Refuse(452, "4.3.1", err.message());  // a bound of mail in transit, worded for peers
  }
  base::Logf("[smtp] spooling a message failed: {}", err.message());
  return Refuse(452, "4.3.1", "Insufficient system storage, try again later");
}

// One message of a session, written to a spool file as it arrives and, once complete, read
// back through a mapping of that file for delivery; the file goes with the sink.
class SpoolSink final : public MessageSink {
 public:
  SpoolSink(SubmissionBackend& backend, std::string user, std::vector<std::string> recipients)
      : backend_(backend),
        user_(std::move(user)),
        owner_(backend_.accounts().OwnerOf(user_)),
        recipients_(std::move(recipients)) {
    auto file =
        maildir::SpoolFile::Create(backend_.spool_dir() + "/" + maildir::NewMessageName(),
                                   [this](int64_t delta, int64_t held) {
                                     return backend_.ChargeSpool(user_, owner_, delta, held);
                                   });
    if (file) {
      file_ = std::move(*file);
    } else {
      refusal_ = SpoolRefusal(file.error());
    }
  }

  HookResult Write(std::string_view bytes) override {
    if (!file_) return refusal_;
    if (auto st = file_->Write(bytes); !st) return SpoolRefusal(st.error());
    return std::nullopt;
  }

  HookResult End() override {
    if (!file_) return refusal_;
    auto message = file_->Map();
    if (!message) return SpoolRefusal(message.error());
    return backend_.Deliver(*message, user_, recipients_);
  }

 private:
  SubmissionBackend& backend_;
  const std::string user_;
  const std::string owner_;  // charged with the file's bytes, then given them back
  const std::vector<std::string> recipients_;
  std::unique_ptr<maildir::SpoolFile> file_;  // null when it could not be made
  Refusal refusal_;
};

class SubmissionSession final : public Session {
 public:
  SubmissionSession(SubmissionBackend& backend, ConnInfo conn)
      : backend_(backend), conn_(std::move(conn)) {}

  std::vector<std::string> AuthMechanisms() const override { return {"PLAIN", "LOGIN"}; }

  base::Result<std::unique_ptr<SASLServer>> Auth(std::string_view mechanism) override {
    auto check = [this](std::string_view user, std::string_view pass) -> base::Status {
      VT_ASSIGN_OR_RETURN(
          user_, backend_.accounts().Authenticate(user, pass, conn_.remote_ip, login_failures_));
      return base::Ok();
    };
    if (mechanism == "PLAIN") return NewPlainServer(check);
    if (mechanism == "LOGIN") return NewLoginServer(check);
    return base::InvalidArgument("unsupported mechanism: " + std::string(mechanism));
  }

  HookResult Mail(std::string_view from) override {
    if (user_.empty()) return Refuse(530, "5.7.0", "Authentication required");
    // A mailbox sends as itself only: not as another address, nor with the null sender.
    if (!base::EqualFoldAscii(from, user_)) {
      return Refuse(553, "5.7.1", "Sender address not owned by the authenticated user");
    }
    if (auto refused = backend_.AdmitSender(user_)) return refused;
    recipients_.clear();
    return std::nullopt;
  }

  HookResult Rcpt(std::string_view to) override {
    if (auto refused = backend_.CheckRecipient(to)) return refused;
    // A recipient named twice (in any case) gets one copy.
    for (const auto& r : recipients_) {
      if (base::EqualFoldAscii(r, to)) return std::nullopt;
    }
    recipients_.emplace_back(to);
    return std::nullopt;
  }

  std::unique_ptr<MessageSink> Data() override {
    return std::make_unique<SpoolSink>(backend_, user_, recipients_);
  }

  void Reset() override { recipients_.clear(); }

 private:
  SubmissionBackend& backend_;
  const ConnInfo conn_;
  std::string user_;  // the authenticated address, lower-cased
  // Failed logins so far. STARTTLS starts a fresh session, but AUTH is offered on TLS only, so
  // this counts the connection's failures.
  int login_failures_ = 0;
  std::vector<std::string> recipients_;
};

}  // namespace

SubmissionBackend::SubmissionBackend(const maildir::Maildir& maildir, const base::Clock& clock,
                                     maildir::LoginPolicy& accounts, std::string spool_dir,
                                     SubmissionLimits limits)
    : maildir_(maildir),
      clock_(clock),
      accounts_(accounts),
      spool_dir_(std::move(spool_dir)),
      limits_(limits) {}

base::Result<int> SubmissionBackend::SweepSpool() const {
  VT_TRY(base::MakeDirs(spool_dir_, 0700));
  DIR* dir = ::opendir(spool_dir_.c_str());
  if (dir == nullptr) return base::OSError("open", spool_dir_, errno);
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

base::Status SubmissionBackend::ChargeSpool(const std::string& user, const std::string& owner,
                                            int64_t delta, int64_t held) {
  base::MutexLock lock(spool_mu_);
  auto taken = ChargeSpoolLocked(user, owner, delta);
  if (!taken && held > 0) {
    // The message gives back what it took in the same step as its refusal.
    base::DropError("spool charge given back", ChargeSpoolLocked(user, owner, -held));
  }
  return taken;
}

base::Status SubmissionBackend::ChargeSpoolLocked(const std::string& user, const std::string& owner,
                                                  int64_t delta) {
  auto busy = [](const char* what) {
    return base::WithReason(base::ResourceExhausted(what), base::ErrorReason::kBusy);
  };
  const auto mine = spooled_.find(user);
  const int64_t by_mailbox = mine == spooled_.end() ? 0 : mine->second;
  const auto owners = spooled_by_owner_.find(owner);
  const int64_t by_owner = owners == spooled_by_owner_.end() ? 0 : owners->second;
  if (delta > 0) {
    if (by_mailbox + delta > limits_.spool_per_mailbox_bytes) {
      return busy("Too much mail in transit from this mailbox, try again later");
    }
    if (spooled_total_ + delta > limits_.spool_node_bytes) {
      return busy("Too much mail in transit, try again later");
    }
    const size_t holding = spooled_by_owner_.size() + (by_owner == 0 ? 1 : 0);
    if (!owner.empty() &&
        !base::MayTakeShare(static_cast<size_t>(limits_.spool_node_bytes),
                            static_cast<size_t>(spooled_total_), static_cast<size_t>(by_owner),
                            holding, static_cast<size_t>(delta))) {
      return busy("Too much mail in transit (one owner's share of the node's), try again later");
    }
  }
  auto add = [delta](auto& map, const std::string& key, int64_t before) {
    if (before + delta > 0) {
      map[key] = before + delta;
    } else {
      map.erase(key);
    }
  };
  add(spooled_, user, by_mailbox);
  if (!owner.empty()) add(spooled_by_owner_, owner, by_owner);
  spooled_total_ += delta;
  return base::Ok();
}

void SubmissionBackend::AddDomain(std::string_view domain) {
  base::WriterLock lock(mu_);
  domains_.insert(base::AsciiLower(domain));
}

void SubmissionBackend::RemoveDomain(std::string_view domain) {
  base::WriterLock lock(mu_);
  domains_.erase(base::AsciiLower(domain));
}

void SubmissionBackend::SetDomains(const std::vector<std::string>& domains) {
  std::set<std::string, std::less<>> next;
  for (const auto& d : domains) next.insert(base::AsciiLower(d));
  base::WriterLock lock(mu_);
  domains_.swap(next);
}

void SubmissionBackend::SetOutbound(Enqueuer* outbound, DatabaseLookup* db) {
  base::WriterLock lock(mu_);
  outbound_ = outbound;
  db_ = db;
}

bool SubmissionBackend::IsLocalDomain(std::string_view domain) const {
  base::ReaderLock lock(mu_);
  return domains_.contains(base::AsciiLower(domain));
}

std::unique_ptr<Session> SubmissionBackend::NewSession(const ConnInfo& conn) {
  return std::make_unique<SubmissionSession>(*this, conn);
}

HookResult SubmissionBackend::AdmitSender(const std::string& user) {
  const base::Time now = clock_.Now();
  const base::Time cutoff = now - kWindow;
  {
    base::MutexLock lock(rate_mu_);
    for (auto it = rates_.begin(); it != rates_.end();) {
      if (it->second.empty() || it->second.back() <= cutoff) {
        it = rates_.erase(it);
      } else {
        ++it;
      }
    }
    auto& mine = rates_[user];
    Prune(mine, cutoff);
    if (mine.size() >= limits_.per_mailbox_per_minute) {
      return Refuse(
          fmt::format("rate limit exceeded ({} msg/min per user)", limits_.per_mailbox_per_minute));
    }
    mine.push_back(now);
  }
  const std::string owner = accounts_.OwnerOf(user);
  base::MutexLock lock(global_rate_mu_);
  Prune(global_rates_, cutoff);
  if (global_rates_.size() >= limits_.node_per_minute) {
    return Refuse(
        fmt::format("system-wide rate limit exceeded ({} msg/min)", limits_.node_per_minute));
  }
  if (!owner.empty()) {
    for (auto it = owner_rates_.begin(); it != owner_rates_.end();) {
      Prune(it->second, cutoff);
      it = it->second.empty() ? owner_rates_.erase(it) : std::next(it);
    }
    auto mine = owner_rates_.find(owner);
    const size_t held = mine == owner_rates_.end() ? 0 : mine->second.size();
    if (!base::MayTakeShare(limits_.node_per_minute, global_rates_.size(), held,
                            owner_rates_.size() + (held == 0 ? 1 : 0))) {
      return Refuse(
          fmt::format("rate limit exceeded (one owner's share of the system-wide {} msg/min)",
                      limits_.node_per_minute));
    }
    owner_rates_[owner].push_back(now);
  }
  global_rates_.push_back(now);
  return std::nullopt;
}

HookResult SubmissionBackend::CheckRecipient(std::string_view address) {
  auto parts = SplitAddress(address);
  if (!parts) return Refuse("invalid recipient: " + std::string(address));
  if (parts->domain.empty()) return Refuse("invalid recipient domain");
  if (!IsLocalDomain(parts->domain)) return std::nullopt;
  const std::string key = base::AsciiLower(address);
  if (!maildir::IsValidLocalPart(parts->local) || !accounts_.Has(key)) {
    return Refuse(550, "5.1.1", "mailbox unavailable: " + std::string(address));
  }
  const int64_t quota = accounts_.QuotaOf(key);
  if (quota > 0) {
    auto used = maildir_.Quota(parts->domain, parts->local);
    if (used && *used / (1024 * 1024) >= quota) {
      return Refuse(452, "4.2.2", "mailbox full: " + std::string(address));
    }
  }
  return std::nullopt;
}

HookResult SubmissionBackend::CheckSenderHeaders(std::string_view message,
                                                 const std::string& sender) const {
  // Longer lines are broken up or cut differently by different readers.
  for (std::string_view line : HeaderLines(message)) {
    if (line.size() > kMaxHeaderLineBytes) {
      return Refuse(550, "5.6.0", "Malformed message header: header line longer than 998 bytes");
    }
  }
  auto fields = ParseHeaderFields(message);
  if (!fields) {
    return Refuse(550, "5.6.0", "Malformed message header: " + fields.error().message());
  }
  // The fields that name the author or the sender of the message, in their usual spelling.
  static constexpr std::string_view kSenderFields[] = {"From", "Sender", "Resent-From",
                                                       "Resent-Sender"};
  int from_fields = 0;
  for (const HeaderField& field : *fields) {
    for (std::string_view name : kSenderFields) {
      if (!base::EqualFoldAscii(field.name, name)) continue;
      // Each must name exactly the authenticated mailbox, once: not another address, not a
      // second author beside it, and not a value that readers could take apart differently.
      auto boxes = ParseMailboxList(field.value);
      if (!boxes || boxes->size() != 1 || !base::EqualFoldAscii((*boxes)[0].address, sender)) {
        return Refuse(550, "5.7.1",
                      std::string(name) + " header does not name the authenticated sender");
      }
      // A reader that shows only the display name must not show another address there,
      // written plainly or as an encoded word.
      if (DecodeEncodedWords((*boxes)[0].display_name).find('@') != std::string::npos) {
        return Refuse(550, "5.7.1",
                      std::string(name) + " header shows an address in its display name");
      }
      if (name == "From") ++from_fields;
    }
  }
  // Exactly one From: without one a reader shows no sender or makes one up; with two, readers
  // differ in which one they show.
  if (from_fields != 1) {
    return Refuse(550, "5.6.0",
                  from_fields == 0 ? "Malformed message header: no From header"
                                   : "Malformed message header: more than one From header");
  }
  return std::nullopt;
}

HookResult SubmissionBackend::Deliver(std::string_view message, const std::string& sender,
                                      const std::vector<std::string>& recipients) {
  const auto header = HeaderSection(message);
  if (!header) return Refuse(552, "5.3.4", "Message header too large");
  if (auto refused = CheckSenderHeaders(*header, sender)) return refused;
  Enqueuer* outbound = nullptr;
  DatabaseLookup* db = nullptr;
  {
    base::ReaderLock lock(mu_);
    outbound = outbound_;
    db = db_;
  }
  std::vector<std::string> local, remote;
  std::set<std::string, std::less<>> seen;
  for (const auto& rcpt : recipients) {
    if (!seen.insert(base::AsciiLower(rcpt)).second) continue;
    auto parts = SplitAddress(rcpt);
    (parts && IsLocalDomain(parts->domain) ? local : remote).push_back(rcpt);
  }

  struct Copy {
    std::string domain, local, name;
  };
  std::vector<Copy> made;
  std::optional<base::Error> queue_refused;  // the queue's own refusal
  std::vector<std::string> failures;         // as the client reads them: no host paths
  std::vector<std::string> logged;           // with the whole error
  bool retryable = false;                    // a local failure the client may try again
  std::string full;                          // a local mailbox at its quota
  auto deliver_local = [&](size_t i) -> base::Status {
    const std::string& rcpt = local[i];
    auto parts = SplitAddress(rcpt);
    auto delivered =
        maildir_.Deliver(parts->domain, parts->local, message, accounts_.QuotaOf(rcpt));
    if (delivered) {
      made.push_back({parts->domain, parts->local, *delivered});
      return base::Ok();
    }
    const base::Error& err = delivered.error();
    logged.push_back(rcpt + ": " + err.message());
    if (err.Is(base::ErrorCode::kResourceExhausted) && !base::IsSystemCall(err)) {
      // A full mailbox may take the message once its owner made room, as at RCPT.
      if (full.empty()) full = rcpt;
      failures.push_back(rcpt + ": " + err.message());
    } else if (base::IsSystemCall(err)) {
      // No space, a read-only disk, an I/O error and the like pass; the client is not shown
      // the node's paths.
      retryable |= err.Is(base::ErrorCode::kResourceExhausted) ||
                   err.Is(base::ErrorCode::kInternal) || base::IsReadOnlyDisk(err);
      failures.push_back(rcpt + ": local delivery failed");
    } else {
      failures.push_back(rcpt + ": " + err.message());
    }
    return err;
  };

  if (!remote.empty() && outbound == nullptr) {
    for (const auto& rcpt : remote) failures.push_back(rcpt + ": no outbound queue");
    logged = failures;
  } else if (remote.empty()) {
    for (size_t i = 0; i < local.size() && failures.empty(); ++i) (void)deliver_local(i);
  } else {
    std::string account_id, domain_id;
    if (db != nullptr) {
      account_id = db->GetEmailAccountIDByEmail(sender).value_or("");
      const size_t at = sender.rfind('@');
      if (at != std::string::npos && at + 1 < sender.size()) {
        domain_id = db->GetDomainIDByName(sender.substr(at + 1)).value_or("");
      }
    }
    base::Status queued = local.empty()
                              ? outbound->Enqueue(message, sender, remote, account_id, domain_id)
                              : outbound->EnqueueWithLocal(message, sender, remote, local,
                                                           account_id, domain_id, deliver_local);
    if (!queued && failures.empty()) {
      for (const auto& rcpt : remote) {
        failures.push_back(rcpt + ": enqueue: " + queued.error().message());
      }
      logged = failures;
      queue_refused = queued.error();
    }
  }
  if (failures.empty()) return std::nullopt;

  // All or nothing: the copies already made go again.
  for (const auto& c : made) {
    if (auto st = maildir_.DeleteMessage(c.domain, c.local, maildir::kInbox, c.name); !st) {
      base::Logf("[smtp] removing the copy for {}@{} of a refused message failed: {}", c.local,
                 c.domain, st.error().message());
    }
  }
  base::Logf("[smtp] delivery from {} failed: {}", sender, base::Join(logged, "; "));
  if (!full.empty()) return Refuse(452, "4.2.2", "mailbox full: " + full);
  // The bounds of queued mail: the sender's and the node's.
  if (queue_refused && queue_refused->Is(base::ErrorReason::kBusy)) {
    return Refuse(452, "4.3.1", queue_refused->message() + ", try again later");
  }
  if (queue_refused && base::IsBodyTooLarge(*queue_refused)) {
    return Refuse(552, "5.3.4", queue_refused->message());
  }
  if (retryable) {
    return Refuse(452, "4.3.1", "Insufficient system storage, try again later");
  }
  return Refuse("delivery failed: " + base::Join(failures, "; "));
}

}  // namespace vt::smtp
