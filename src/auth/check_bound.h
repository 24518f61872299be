// CheckBound: the node-wide bound on password checks in flight (bcrypt comparisons, the one made
// for an unknown name included), shared by every place that checks a password: the panel login,
// FTP, SMTP AUTH, IMAP LOGIN and AUTHENTICATE, a password change. A check of a name nobody has,
// from an address that never signed in, takes an open slot at once or is refused at once; a
// check of an existing name, or from an address that signed in within a day, may also take the
// reserved slots and waits a little for one. So a flood of wrong logins keeps at most the open
// slots' worth of processors busy and is answered "busy" rather than queued, while the
// administrator still logs in. Thread-safe; the clock must outlive the bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"

namespace vt::auth {

// The refusal of a check that found no slot; callers answer it as their protocol's "busy".
inline constexpr std::string_view kChecksBusy = "too many password checks in progress";

struct CheckLimits {
  size_t open = 1;     // slots any check may take
  size_t reserve = 1;  // slots beyond them for known names and addresses
  // How long a known check waits for a slot; unknown ones never wait.
  base::Duration known_wait = std::chrono::seconds(10);
  size_t remembered_addresses = 16384;
};

// Half the processors this process may run on for open slots (at least one), a quarter more
// (at least one) for the reserve.
CheckLimits CheckLimitsForThisMachine();

class CheckBound {
 public:
  explicit CheckBound(CheckLimits limits = CheckLimitsForThisMachine(),
                      const base::Clock& clock = base::RealClock::Get());
  CheckBound(const CheckBound&) = delete;
  CheckBound& operator=(const CheckBound&) = delete;

  // One slot, given back when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class CheckBound;
    explicit Slot(CheckBound* owner) : owner_(owner) {}
    CheckBound* owner_ = nullptr;
  };

  // A slot for one check of a name that exists (`known_name`) or not, from `client_ip`; an
  // empty Slot when none is free (after the wait of a known check).
  Slot Take(bool known_name, std::string_view client_ip);
  // Unavailable kChecksBusy when `slot` is empty.
  static base::Status Busy(const Slot& slot);

  // Remembers an address whose login succeeded, for a day.
  void SignedIn(std::string_view client_ip);
  bool SignedInBefore(std::string_view client_ip);

  size_t in_flight() const;
  uint64_t refused() const;

 private:
  void Release();

  const CheckLimits limits_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  std::condition_variable_any freed_;
  size_t in_flight_ VT_GUARDED_BY(mu_) = 0;
  uint64_t refused_ VT_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, base::Clock::MonoTime> signed_in_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::auth
