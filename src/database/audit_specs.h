// The audit specs of the managed database routes, whose handlers write no audit record of their
// own: the routes are registered with RouteRegistrar::AddAudited and these, so the event names and
// details that the audit log's readers rely on are written down once. Constants only.
#pragma once

#include "module/routes.h"

namespace vt::database {

inline constexpr module::AuditSpec kAuditCreate{"database_create", "database",
                                                module::AuditResourceID::kReplyDataID,
                                                "Database created", "Database creation failed"};
inline constexpr module::AuditSpec kAuditUpdate{"database_update", "database",
                                                module::AuditResourceID::kPathID,
                                                "Database updated", "Database update failed"};
inline constexpr module::AuditSpec kAuditDelete{"database_delete", "database",
                                                module::AuditResourceID::kPathID,
                                                "Database deleted", "Database deletion failed"};
inline constexpr module::AuditSpec kAuditStart{"database_start", "database",
                                               module::AuditResourceID::kPathID, "Database started",
                                               "Database start failed"};
inline constexpr module::AuditSpec kAuditStop{"database_stop", "database",
                                              module::AuditResourceID::kPathID, "Database stopped",
                                              "Database stop failed"};
inline constexpr module::AuditSpec kAuditRestart{"database_restart", "database",
                                                 module::AuditResourceID::kPathID,
                                                 "Database restarted", "Database restart failed"};

}  // namespace vt::database
