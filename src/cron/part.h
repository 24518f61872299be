// The cron part of the node: its scheduler, started when the listener serves and stopped at
// shutdown, its seven endpoints, its health entry ("cron": "ok") and the jobs' last runs in the
// event feed. The store and the clock outlive the part.
#pragma once

#include <memory>

#include "base/clock.h"
#include "config/config.h"
#include "module/part.h"
#include "process/group_ledger.h"
#include "store/store.h"
#include "workload/account.h"

namespace vt::cron {

// Job logs go to CronLogDir(cfg->log_dir); jobs run as the host account that `accounts` records
// for their creators (see Runner). A null `cfg` means the defaults. With a `ledger` (which
// outlives the part; the supervisor's) the process groups of runs are recorded there, and the
// runs that the node's previous end cut short are recorded as interrupted when the scheduler
// starts. `accounts` (the supervisor's) outlives the part.
std::unique_ptr<module::Part> NewPart(store::Querier& store, const config::Config* cfg,
                                      const base::Clock& clock,
                                      process::GroupLedger* ledger = nullptr,
                                      workload::Accounts* accounts = nullptr);

}  // namespace vt::cron
