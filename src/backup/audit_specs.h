// The audit specs of the backup routes, whose handlers write no audit record of their own:
// the routes are registered with RouteRegistrar::AddAudited and these, so the event names and
// details that the audit log's readers rely on are written down once. Constants only.
#pragma once

#include "module/routes.h"

namespace vt::backup {

inline constexpr module::AuditSpec kAuditCreate{"backup_create", "backup",
                                                module::AuditResourceID::kReplyDataName,
                                                "Backup created", "Backup creation failed"};
inline constexpr module::AuditSpec kAuditDelete{"backup_delete", "backup",
                                                module::AuditResourceID::kPathName,
                                                "Backup deleted", "Backup deletion failed"};
inline constexpr module::AuditSpec kAuditRestore{"backup_restore",
                                                 "backup",
                                                 module::AuditResourceID::kPathName,
                                                 "Backup restore requested",
                                                 "Backup restore failed",
                                                 /*failure_with_reason=*/true};
inline constexpr module::AuditSpec kAuditRotateKey{
    "backup_rotate_key", "backup", module::AuditResourceID::kFixedKey,
    "Backup encryption key rotated", "Backup key rotation failed"};

}  // namespace vt::backup
