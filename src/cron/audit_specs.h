// The audit specs of the cron job routes, whose handlers write no audit record of their own:
// the routes are registered with RouteRegistrar::AddAudited and these, so the event names and
// details that the audit log's readers rely on are written down once. Constants only.
#pragma once

#include "module/routes.h"

namespace vt::cron {

inline constexpr module::AuditSpec kAuditCreate{"cron_create", "cron-job",
                                                module::AuditResourceID::kReplyDataID,
                                                "Cron job created", "Cron job creation failed"};
inline constexpr module::AuditSpec kAuditUpdate{"cron_update", "cron-job",
                                                module::AuditResourceID::kPathID,
                                                "Cron job updated", "Cron job update failed"};
inline constexpr module::AuditSpec kAuditDelete{"cron_delete", "cron-job",
                                                module::AuditResourceID::kPathID,
                                                "Cron job deleted", "Cron job deletion failed"};
inline constexpr module::AuditSpec kAuditRunNow{
    "cron_run_now", "cron-job", module::AuditResourceID::kPathID, "Cron job executed manually",
    "Cron job manual execution failed"};

}  // namespace vt::cron
