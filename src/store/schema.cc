// Migrations, declared in store/migrations.h.
// The database file's format: every table and index, migration by migration. Statements only
// create what is missing, so a step can run again over objects that already exist.
#include "store/migrations.h"

namespace vt::store {
namespace {

// With foreign keys enforced, deleting a user removes their domains, and through these the
// services, stacks, mail accounts and groups. cron_jobs and account_lockouts refer to no user; a
// lockout is keyed by name, so it can exist for a name without an account. The unique mail index
// covers domain and local part together, so "info" may exist once in each domain.
// PrepareRestoredDatabase refuses a backup without schema_version. An existing table is left as it
// is, so a column edited here would reach new databases but not old ones; such a change needs a
// new migration.
const Migration kInitialSchema{
    1,
    "initial_schema",
    {
        R"sql(CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT UNIQUE NOT NULL,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  email TEXT DEFAULT '',
  max_services INTEGER DEFAULT 0,
  max_disk_mb INTEGER DEFAULT 0,
  max_databases INTEGER DEFAULT 0,
  max_email_accounts INTEGER DEFAULT 0,
  active INTEGER DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        R"sql(CREATE TABLE IF NOT EXISTS domains (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  owner_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  status TEXT DEFAULT 'active',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_domains_owner_id ON domains(owner_id)",
        R"sql(CREATE TABLE IF NOT EXISTS services (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  command TEXT DEFAULT '',
  working_dir TEXT DEFAULT '',
  port INTEGER DEFAULT 0,
  env_json TEXT DEFAULT '{}',
  auto_restart INTEGER DEFAULT 1,
  max_restarts INTEGER DEFAULT 0,
  health_check TEXT DEFAULT '',
  health_port INTEGER DEFAULT 0,
  log_path TEXT DEFAULT '',
  cpu_limit REAL DEFAULT 0,
  memory_limit_mb INTEGER DEFAULT 0,
  status TEXT DEFAULT 'stopped',
  pid INTEGER DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_services_domain_id ON services(domain_id)",
        R"sql(CREATE TABLE IF NOT EXISTS docker_services (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  image TEXT NOT NULL,
  command TEXT DEFAULT '',
  env_json TEXT DEFAULT '{}',
  ports_json TEXT DEFAULT '[]',
  volumes_json TEXT DEFAULT '[]',
  networks_json TEXT DEFAULT '[]',
  memory_limit_mb INTEGER DEFAULT 0,
  cpu_limit REAL DEFAULT 0,
  restart TEXT DEFAULT 'unless-stopped',
  auto_start INTEGER DEFAULT 1,
  status TEXT DEFAULT 'stopped',
  container_id TEXT DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_docker_services_domain_id ON docker_services(domain_id)",
        R"sql(CREATE TABLE IF NOT EXISTS compose_stacks (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  yaml_path TEXT NOT NULL,
  project_dir TEXT NOT NULL,
  status TEXT DEFAULT 'stopped',
  services_json TEXT DEFAULT '[]',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_compose_stacks_domain_id ON compose_stacks(domain_id)",
        R"sql(CREATE TABLE IF NOT EXISTS email_accounts (
  id TEXT PRIMARY KEY,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  local_part TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  quota_mb INTEGER DEFAULT 100,
  status TEXT DEFAULT 'active',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_email_unique ON email_accounts(domain_id, "
        "local_part)",
        "CREATE INDEX IF NOT EXISTS idx_email_accounts_user_id ON email_accounts(user_id)",
        "CREATE INDEX IF NOT EXISTS idx_email_accounts_domain_id ON email_accounts(domain_id)",
        "CREATE INDEX IF NOT EXISTS idx_email_accounts_created_at ON email_accounts(created_at)",
        R"sql(CREATE TABLE IF NOT EXISTS email_groups (
  id TEXT PRIMARY KEY,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  members_json TEXT DEFAULT '[]',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_email_groups_domain_id ON email_groups(domain_id)",
        R"sql(CREATE TABLE IF NOT EXISTS cron_jobs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  command TEXT NOT NULL,
  minute TEXT DEFAULT '0',
  hour TEXT DEFAULT '*',
  day TEXT DEFAULT '*',
  month TEXT DEFAULT '*',
  weekday TEXT DEFAULT '*',
  active INTEGER DEFAULT 1,
  last_run_at DATETIME,
  last_exit INTEGER DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_cron_jobs_created_at ON cron_jobs(created_at)",
        R"sql(CREATE TABLE IF NOT EXISTS ftp_users (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  home_dir TEXT NOT NULL,
  max_bandwidth INTEGER DEFAULT 0,
  max_disk_mb INTEGER DEFAULT 0,
  active INTEGER DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        R"sql(CREATE TABLE IF NOT EXISTS databases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  method TEXT DEFAULT 'docker',
  image TEXT DEFAULT '',
  port INTEGER DEFAULT 0,
  admin_ui TEXT DEFAULT '',
  username TEXT DEFAULT '',
  password_hash TEXT NOT NULL,
  data_dir TEXT DEFAULT '',
  owner_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  status TEXT DEFAULT 'stopped',
  container_id TEXT DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_databases_owner_id ON databases(owner_id)",
        "CREATE INDEX IF NOT EXISTS idx_databases_created_at ON databases(created_at)",
        R"sql(CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  token_hash TEXT UNIQUE NOT NULL,
  user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  csrf_token_hash TEXT DEFAULT '',
  expires_at DATETIME NOT NULL
))sql",
        "CREATE INDEX IF NOT EXISTS idx_sessions_token ON sessions(token_hash)",
        "CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id)",
        R"sql(CREATE TABLE IF NOT EXISTS account_lockouts (
  username TEXT PRIMARY KEY,
  failure_count INTEGER DEFAULT 0,
  locked_until TEXT,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_account_lockouts_expiry ON account_lockouts(locked_until)",
        R"sql(CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
    }};

// UNIQUE(project_id, version) lets every project have its own version 1 but refuses a second row
// for the same pair. A deployment carries its own source, port and health check columns, so its
// row stays as written when the project changes later, and it goes when the project is deleted.
// The project's domain and stack_name are plain text without a reference: deleting a domain or
// stack leaves the project in place. last_deployed_at and completed_at are NULL until written. The
// default of updated_at applies on insert alone, so an update has to set the column itself.
const Migration kAddProjects{
    2,
    "add_projects",
    {
        R"sql(CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT UNIQUE NOT NULL,
  kind TEXT NOT NULL,
  runtime TEXT DEFAULT '',
  source_type TEXT DEFAULT '',
  source_ref TEXT DEFAULT '',
  stack_name TEXT DEFAULT '',
  domain TEXT DEFAULT '',
  port INTEGER DEFAULT 0,
  status TEXT DEFAULT 'draft',
  health_check TEXT DEFAULT '',
  notes TEXT DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  last_deployed_at DATETIME
))sql",
        "CREATE INDEX IF NOT EXISTS idx_projects_status ON projects(status)",
        "CREATE INDEX IF NOT EXISTS idx_projects_kind ON projects(kind)",
        "CREATE INDEX IF NOT EXISTS idx_projects_created_at ON projects(created_at)",
        R"sql(CREATE TABLE IF NOT EXISTS project_deployments (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  status TEXT NOT NULL,
  source_type TEXT DEFAULT '',
  source_ref TEXT DEFAULT '',
  stack_name TEXT DEFAULT '',
  build_command TEXT DEFAULT '',
  start_command TEXT DEFAULT '',
  output_dir TEXT DEFAULT '',
  port INTEGER DEFAULT 0,
  health_check TEXT DEFAULT '',
  message TEXT DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  completed_at DATETIME,
  UNIQUE(project_id, version)
))sql",
        "CREATE INDEX IF NOT EXISTS idx_project_deployments_project_id ON "
        "project_deployments(project_id)",
        "CREATE INDEX IF NOT EXISTS idx_project_deployments_created_at ON "
        "project_deployments(created_at)",
    }};

// Samples refer to no other table, so no cascade removes them and they stay until deleted
// directly. The three indexes serve different lookups: (name, timestamp) finds one metric over a
// period, but cannot narrow a search by time alone, which is what the index on timestamp is for;
// (service, timestamp) does the same for one service. timestamp has no default and must be
// supplied, while created_at takes the moment of the insert. Labels default to an empty JSON
// object, not NULL, so a reader can parse the column without a special case.
const Migration kAddTelemetrySamples{
    3,
    "add_telemetry_samples",
    {
        R"sql(CREATE TABLE IF NOT EXISTS telemetry_samples (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp DATETIME NOT NULL,
  name TEXT NOT NULL,
  labels_json TEXT NOT NULL DEFAULT '{}',
  value REAL NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  metric_type TEXT NOT NULL DEFAULT 'gauge',
  service TEXT NOT NULL DEFAULT 'vantrell',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_telemetry_samples_name_time ON telemetry_samples(name, "
        "timestamp)",
        "CREATE INDEX IF NOT EXISTS idx_telemetry_samples_time ON telemetry_samples(timestamp)",
        "CREATE INDEX IF NOT EXISTS idx_telemetry_samples_service_time ON "
        "telemetry_samples(service, timestamp)",
    }};

// SQLite has no IF NOT EXISTS for ADD COLUMN, so running either statement again fails with a
// duplicate column. The flag marks that failure as acceptable: if projects already has the column
// and project_deployments does not, the first statement may fail and the second is still wanted.
// Rows that exist already read 0 through the default. Both tables come from step 2, so this step
// cannot come before it. The new column stands last in each table, after those of the CREATE
// TABLE, which matters to code that reads columns by position.
const Migration kAddProjectContainerPorts{
    4,
    "add_project_container_ports",
    {
        "ALTER TABLE projects ADD COLUMN container_port INTEGER DEFAULT 0",
        "ALTER TABLE project_deployments ADD COLUMN container_port INTEGER DEFAULT 0",
    },
    /*tolerate_duplicate_column=*/true};

// Queue rows outlive their account and domain, whose references become NULL on deletion, whereas
// DKIM keys and outgoing reports go with the domain. The ready index holds just 'queued' and
// 'deferred' rows; SQLite uses it when a query's WHERE implies that condition, as status =
// 'queued' does, so another status to be polled would need a new index. next_attempt_at defaults
// to now, which makes a fresh row due at once. Several keys of one domain may be active together
// if their selectors differ. The greylist key is the whole triple, so the same sender and address
// get a separate row for each recipient.
const Migration kAddInternetMail{
    5,
    "add_internet_mail",
    {
        R"sql(CREATE TABLE IF NOT EXISTS dkim_keys (
  id TEXT PRIMARY KEY,
  domain_id TEXT NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  selector TEXT NOT NULL,
  algorithm TEXT NOT NULL DEFAULT 'rsa-sha256',
  private_pem TEXT NOT NULL,
  public_pem TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  not_after DATETIME,
  UNIQUE(domain_id, selector)
))sql",
        "CREATE INDEX IF NOT EXISTS idx_dkim_keys_active ON dkim_keys(domain_id, active)",
        R"sql(CREATE TABLE IF NOT EXISTS outbound_queue (
  id TEXT PRIMARY KEY,
  env_from TEXT NOT NULL,
  env_to TEXT NOT NULL,
  message_id_hdr TEXT,
  raw_message BLOB NOT NULL,
  size_bytes INTEGER NOT NULL,
  from_account_id TEXT REFERENCES email_accounts(id) ON DELETE SET NULL,
  domain_id TEXT REFERENCES domains(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  next_attempt_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_attempt_at DATETIME,
  last_error TEXT,
  dsn_status TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_outbound_queue_ready ON outbound_queue(status, "
        "next_attempt_at) "
        "WHERE status IN ('queued', 'deferred')",
        "CREATE INDEX IF NOT EXISTS idx_outbound_queue_msgid ON outbound_queue(message_id_hdr)",
        "CREATE INDEX IF NOT EXISTS idx_outbound_queue_from_account ON "
        "outbound_queue(from_account_id)",
        R"sql(CREATE TABLE IF NOT EXISTS sender_reputation (
  key TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  score REAL NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0,
  last_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  first_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
        R"sql(CREATE TABLE IF NOT EXISTS greylist (
  ip TEXT NOT NULL,
  env_from TEXT NOT NULL,
  env_to TEXT NOT NULL,
  first_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  passed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (ip, env_from, env_to)
))sql",
        R"sql(CREATE TABLE IF NOT EXISTS inbound_auth (
  id TEXT PRIMARY KEY,
  message_path TEXT NOT NULL,
  received_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  peer_ip TEXT NOT NULL,
  peer_tls TEXT,
  helo TEXT,
  env_from TEXT,
  env_to TEXT,
  spf_result TEXT,
  spf_detail TEXT,
  dkim_result TEXT,
  dkim_domain TEXT,
  dmarc_result TEXT,
  dmarc_policy TEXT
))sql",
        "CREATE INDEX IF NOT EXISTS idx_inbound_auth_received ON inbound_auth(received_at)",
        "CREATE INDEX IF NOT EXISTS idx_inbound_auth_envfrom ON inbound_auth(env_from)",
        R"sql(CREATE TABLE IF NOT EXISTS dmarc_reports_out (
  id TEXT PRIMARY KEY,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  rua TEXT NOT NULL,
  period_begin DATETIME NOT NULL,
  period_end DATETIME NOT NULL,
  report_xml TEXT NOT NULL,
  sent_at DATETIME
))sql",
        R"sql(CREATE TABLE IF NOT EXISTS dmarc_reports_in (
  id TEXT PRIMARY KEY,
  from_domain TEXT NOT NULL,
  report_xml TEXT NOT NULL,
  received_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  policy_p TEXT,
  policy_sp TEXT,
  policy_pct INTEGER,
  raw_records INTEGER NOT NULL DEFAULT 0
))sql",
        R"sql(CREATE TABLE IF NOT EXISTS mx_rate_limits (
  peer_ip TEXT PRIMARY KEY,
  conn_count INTEGER NOT NULL DEFAULT 0,
  rcpt_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  window_started DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  banned_until DATETIME
))sql",
    }};

// Who created each service and cron job, and the host account each operator's work runs as.
// Rows made before this step keep an empty owner. The hand-over row is written once the
// directories that earlier runs left to other accounts have been given to the recorded ones.
const Migration kAddWorkloadOwners{6,
                                   "add_workload_owners",
                                   {
                                       "ALTER TABLE services ADD COLUMN owner_id TEXT DEFAULT ''",
                                       "ALTER TABLE cron_jobs ADD COLUMN owner_id TEXT DEFAULT ''",
                                       R"sql(CREATE TABLE IF NOT EXISTS workload_accounts (
  user_id TEXT PRIMARY KEY,
  uid INTEGER UNIQUE NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
                                       R"sql(CREATE TABLE IF NOT EXISTS workload_handover (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  done_at DATETIME NOT NULL
))sql",
                                   },
                                   /*tolerate_duplicate_column=*/true};

// The outbound queue stores each message once: one body row per message, which every recipient
// row of it names, in place of a copy of the message in each row. The bodies of rows still to
// be sent move out of their rows (one body per row: rows of one message were stored apart);
// the rows already delivered or failed give up their copy and stay as a record.
const Migration kShareOutboundBodies{
    7,
    "share_outbound_bodies",
    {
        R"sql(CREATE TABLE IF NOT EXISTS outbound_bodies (
  id TEXT PRIMARY KEY,
  env_from TEXT NOT NULL,
  owner_id TEXT NOT NULL DEFAULT '',
  raw_message BLOB NOT NULL,
  size_bytes INTEGER NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
        "CREATE INDEX IF NOT EXISTS idx_outbound_bodies_from ON outbound_bodies(env_from)",
        "CREATE INDEX IF NOT EXISTS idx_outbound_bodies_owner ON outbound_bodies(owner_id)",
        "ALTER TABLE outbound_queue ADD COLUMN body_id TEXT",
        "CREATE INDEX IF NOT EXISTS idx_outbound_queue_body ON outbound_queue(body_id)",
        R"sql(INSERT OR IGNORE INTO outbound_bodies (id, env_from, owner_id, raw_message, size_bytes,
  created_at)
SELECT id, lower(env_from), COALESCE((SELECT owner_id FROM domains d WHERE d.id = domain_id), ''),
  raw_message, length(raw_message), created_at FROM outbound_queue
WHERE body_id IS NULL AND status IN ('queued', 'in_flight', 'deferred', 'held', 'local'))sql",
        R"sql(UPDATE outbound_queue SET body_id = id, raw_message = x''
WHERE body_id IS NULL AND status IN ('queued', 'in_flight', 'deferred', 'held', 'local'))sql",
        "UPDATE outbound_queue SET raw_message = x'' WHERE length(raw_message) > 0",
    },
    /*tolerate_duplicate_column=*/true};

}  // namespace

// Gives the steps in ascending order, 1 to 7, and later ones build on earlier ones: 4 alters the
// tables of 2, 6 alters services and cron_jobs of 1, and 7 rewrites the outbound_queue of 5. A new
// step goes at the end with the next number. Numbers in use must keep their meaning, because a
// database records the versions it has reached: one that stands at 5 needs 6 and 7, and
// renumbering would make it skip or repeat a step.
const std::vector<Migration>& Migrations() {
  // Built on the first call, which C++ makes safe for several threads at once. The list copies the
  // constants above, and these are themselves set up during static initialization. The first call
  // therefore belongs after program start: one made from another file's static initializer could
  // come before the constants exist. A constant that is defined but not named here is not part of
  // the list.
  static const std::vector<Migration> kAll = {
      kInitialSchema,   kAddProjects,       kAddTelemetrySamples, kAddProjectContainerPorts,
      kAddInternetMail, kAddWorkloadOwners, kShareOutboundBodies};
  // The reference stays valid until static objects are destroyed at exit, so callers may keep it
  // and need no copy. The list is const and does not change after it is built, which lets threads
  // read it without a lock.
  return kAll;
}

}  // namespace vt::store
