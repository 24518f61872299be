// Audit wrappers of the workload routes whose handlers write no audit record of their own (FTP
// users, managed databases, cron jobs, backups): each runs its handler through an
// AuditStatusRecorder and then writes exactly one record naming the action, the resource and
// whether the reply was a success. The wrapper never changes the reply. A wrapper holds the
// Server by reference (it must outlive the handler) and keeps no per-request state of its own.
#pragma once

#include <string_view>

#include "http/request.h"

namespace vt::server {

class Server;

// Where a wrapper finds the identifier of its resource.
enum class AuditResourceID {
  kPathID,         // the route's {id}
  kPathName,       // the route's {name}
  kBodyUserID,     // the `user_id` text of the JSON request body ("" when absent)
  kReplyDataID,    // `data.id` of a successful reply, else "unknown"
  kReplyDataName,  // `data.name` of a successful reply, else "unknown"
  kFixedKey,       // always "key"
};

struct WorkloadAuditSpec {
  std::string_view event;  // "cron_create"
  std::string_view kind;   // "cron-job": the resource is kind + ":" + identifier
  AuditResourceID id;
  std::string_view success;  // detail when the status is below 400
  std::string_view failure;  // detail otherwise
};

// The 17 wrapped routes.
inline constexpr WorkloadAuditSpec kWrapFTPCreateUser{
    "ftp_user_create", "ftp-user", AuditResourceID::kBodyUserID, "FTP user created",
    "FTP user creation failed"};
inline constexpr WorkloadAuditSpec kWrapFTPUpdateUser{"ftp_user_update", "ftp-user",
                                                      AuditResourceID::kPathID, "FTP user updated",
                                                      "FTP user update failed"};
inline constexpr WorkloadAuditSpec kWrapFTPDeleteUser{"ftp_user_delete", "ftp-user",
                                                      AuditResourceID::kPathID, "FTP user deleted",
                                                      "FTP user deletion failed"};
inline constexpr WorkloadAuditSpec kWrapDatabaseCreate{
    "database_create", "database", AuditResourceID::kReplyDataID, "Database created",
    "Database creation failed"};
inline constexpr WorkloadAuditSpec kWrapDatabaseUpdate{"database_update", "database",
                                                       AuditResourceID::kPathID, "Database updated",
                                                       "Database update failed"};
inline constexpr WorkloadAuditSpec kWrapDatabaseDelete{"database_delete", "database",
                                                       AuditResourceID::kPathID, "Database deleted",
                                                       "Database deletion failed"};
inline constexpr WorkloadAuditSpec kWrapDatabaseStart{"database_start", "database",
                                                      AuditResourceID::kPathID, "Database started",
                                                      "Database start failed"};
inline constexpr WorkloadAuditSpec kWrapDatabaseStop{"database_stop", "database",
                                                     AuditResourceID::kPathID, "Database stopped",
                                                     "Database stop failed"};
inline constexpr WorkloadAuditSpec kWrapDatabaseRestart{
    "database_restart", "database", AuditResourceID::kPathID, "Database restarted",
    "Database restart failed"};
inline constexpr WorkloadAuditSpec kWrapCronCreate{"cron_create", "cron-job",
                                                   AuditResourceID::kReplyDataID,
                                                   "Cron job created", "Cron job creation failed"};
inline constexpr WorkloadAuditSpec kWrapCronUpdate{"cron_update", "cron-job",
                                                   AuditResourceID::kPathID, "Cron job updated",
                                                   "Cron job update failed"};
inline constexpr WorkloadAuditSpec kWrapCronDelete{"cron_delete", "cron-job",
                                                   AuditResourceID::kPathID, "Cron job deleted",
                                                   "Cron job deletion failed"};
inline constexpr WorkloadAuditSpec kWrapCronRunNow{
    "cron_run_now", "cron-job", AuditResourceID::kPathID, "Cron job executed manually",
    "Cron job manual execution failed"};
inline constexpr WorkloadAuditSpec kWrapBackupCreate{"backup_create", "backup",
                                                     AuditResourceID::kReplyDataName,
                                                     "Backup created", "Backup creation failed"};
inline constexpr WorkloadAuditSpec kWrapBackupDelete{"backup_delete", "backup",
                                                     AuditResourceID::kPathName, "Backup deleted",
                                                     "Backup deletion failed"};
inline constexpr WorkloadAuditSpec kWrapBackupRestore{
    "backup_restore", "backup", AuditResourceID::kPathName, "Backup restore requested",
    "Backup restore failed"};
inline constexpr WorkloadAuditSpec kWrapBackupRotateKey{
    "backup_rotate_key", "backup", AuditResourceID::kFixedKey, "Backup encryption key rotated",
    "Backup key rotation failed"};

// The handler that runs `inner` and then writes the record of `spec` (nothing without an audit
// logger). Register it at the end of the route's chain, in the handler's place.
http::Handler WrapWorkloadAudit(Server& s, const WorkloadAuditSpec& spec, http::Handler inner);

// The resource text of `spec` for a request and, for the create wrappers, the recorded reply.
std::string WorkloadAuditResource(const WorkloadAuditSpec& spec, const http::Request& r, int status,
                                  std::string_view reply_body);

}  // namespace vt::server
