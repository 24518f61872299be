// The audit specs of the FTP account routes, whose handlers write no audit record of their own:
// the routes are registered with RouteRegistrar::AddAudited and these, so the event names and
// details that the audit log's readers rely on are written down once. Constants only.
#pragma once

#include "module/routes.h"

namespace vt::ftp {

inline constexpr module::AuditSpec kAuditCreateUser{"ftp_user_create", "ftp-user",
                                                    module::AuditResourceID::kBodyUserID,
                                                    "FTP user created", "FTP user creation failed"};
inline constexpr module::AuditSpec kAuditUpdateUser{"ftp_user_update", "ftp-user",
                                                    module::AuditResourceID::kPathID,
                                                    "FTP user updated", "FTP user update failed"};
inline constexpr module::AuditSpec kAuditDeleteUser{"ftp_user_delete", "ftp-user",
                                                    module::AuditResourceID::kPathID,
                                                    "FTP user deleted", "FTP user deletion failed"};

}  // namespace vt::ftp
