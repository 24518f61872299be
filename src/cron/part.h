// The cron part of the node: its scheduler, started when the listener serves and stopped at
// shutdown, its seven endpoints, its health entry ("cron": "ok") and the jobs' last runs in the
// event feed. The store and the clock outlive the part.
#pragma once

#include <memory>

#include "base/clock.h"
#include "config/config.h"
#include "module/part.h"
#include "store/store.h"

namespace vt::cron {

// Job logs go to CronLogDir(cfg->log_dir); jobs run as the owner of cfg->app_dir (see Runner).
// A null `cfg` means the defaults.
std::unique_ptr<module::Part> NewPart(store::Querier& store, const config::Config* cfg,
                                      const base::Clock& clock);

}  // namespace vt::cron
