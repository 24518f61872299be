// The audit specs of the routes whose handlers write no audit record of their own (FTP
// accounts, managed databases, cron jobs, backups). Each owning subsystem registers its routes
// with RouteRegistrar::AddAudited and the constant named here, so the event names and details
// stay in one list that the audit log's readers can rely on. Constants only.
#pragma once

#include "module/routes.h"

namespace vt::module {

// Each constant joins an event name and a resource kind to the place the identifier is read from
// and the two detail texts. WrapAudit runs the route's handler and then writes one record, with
// the failure text for a status of 400 or above and the success text otherwise. Path and body
// identifiers are read before the handler runs, reply identifiers after it, so the chosen source
// must fit the route's pattern and payload. Here a body with "user_id": "u7" gives "ftp-user:u7";
// a missing or non-text user_id leaves nothing after the colon.
inline constexpr AuditSpec kWrapFTPCreateUser{"ftp_user_create", "ftp-user",
                                              AuditResourceID::kBodyUserID, "FTP user created",
                                              "FTP user creation failed"};
// The identifier is the path value "id", so the route's pattern has to name its placeholder that
// way.
inline constexpr AuditSpec kWrapFTPUpdateUser{"ftp_user_update", "ftp-user",
                                              AuditResourceID::kPathID, "FTP user updated",
                                              "FTP user update failed"};
inline constexpr AuditSpec kWrapFTPDeleteUser{"ftp_user_delete", "ftp-user",
                                              AuditResourceID::kPathID, "FTP user deleted",
                                              "FTP user deletion failed"};
// The identifier comes from the reply: status 201 with data.id "db1" gives "database:db1". A
// status of 400 or above, or a reply without a text id, gives "database:unknown".
inline constexpr AuditSpec kWrapDatabaseCreate{"database_create", "database",
                                               AuditResourceID::kReplyDataID, "Database created",
                                               "Database creation failed"};
inline constexpr AuditSpec kWrapDatabaseUpdate{"database_update", "database",
                                               AuditResourceID::kPathID, "Database updated",
                                               "Database update failed"};
inline constexpr AuditSpec kWrapDatabaseDelete{"database_delete", "database",
                                               AuditResourceID::kPathID, "Database deleted",
                                               "Database deletion failed"};
// The success text stands for any reply below 400, so a 202 is recorded as started too.
inline constexpr AuditSpec kWrapDatabaseStart{"database_start", "database",
                                              AuditResourceID::kPathID, "Database started",
                                              "Database start failed"};
inline constexpr AuditSpec kWrapDatabaseStop{"database_stop", "database", AuditResourceID::kPathID,
                                             "Database stopped", "Database stop failed"};
inline constexpr AuditSpec kWrapDatabaseRestart{"database_restart", "database",
                                                AuditResourceID::kPathID, "Database restarted",
                                                "Database restart failed"};
inline constexpr AuditSpec kWrapCronCreate{"cron_create", "cron-job", AuditResourceID::kReplyDataID,
                                           "Cron job created", "Cron job creation failed"};
inline constexpr AuditSpec kWrapCronUpdate{"cron_update", "cron-job", AuditResourceID::kPathID,
                                           "Cron job updated", "Cron job update failed"};
inline constexpr AuditSpec kWrapCronDelete{"cron_delete", "cron-job", AuditResourceID::kPathID,
                                           "Cron job deleted", "Cron job deletion failed"};
// The result follows the handler's reply status; a job's own outcome shows here only if the
// handler turns it into that status.
inline constexpr AuditSpec kWrapCronRunNow{"cron_run_now", "cron-job", AuditResourceID::kPathID,
                                           "Cron job executed manually",
                                           "Cron job manual execution failed"};
// Backups are identified by name, so this reads data.name from the reply, where databases and cron
// jobs read data.id.
inline constexpr AuditSpec kWrapBackupCreate{"backup_create", "backup",
                                             AuditResourceID::kReplyDataName, "Backup created",
                                             "Backup creation failed"};
// Reads the path value "name", not "id"; the route's placeholder must match.
inline constexpr AuditSpec kWrapBackupDelete{"backup_delete", "backup", AuditResourceID::kPathName,
                                             "Backup deleted", "Backup deletion failed"};
inline constexpr AuditSpec kWrapBackupRestore{"backup_restore", "backup",
                                              AuditResourceID::kPathName,
                                              "Backup restore requested", "Backup restore failed"};
// No single backup is concerned, so the resource is "backup:key" whatever the request or status.
inline constexpr AuditSpec kWrapBackupRotateKey{
    "backup_rotate_key", "backup", AuditResourceID::kFixedKey, "Backup encryption key rotated",
    "Backup key rotation failed"};

}  // namespace vt::module
