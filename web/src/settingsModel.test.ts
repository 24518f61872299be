import { describe, expect, it } from 'vitest';
import { settingGroups, settingProblem, type SettingDef } from './settingsModel';
import { cronCommandProblem, passwordProblem } from './validate';

const def = (key: string): SettingDef => {
  for (const g of settingGroups) for (const s of g.settings) if (s.key === key) return s;
  throw new Error('no setting ' + key);
};

describe('settingProblem', () => {
  const cases: Array<[string, unknown, string]> = [
    ['telemetry_retention_days', 3650, ''],
    ['telemetry_retention_days', 0, ''],
    ['telemetry_retention_days', 3651, 'telemetry_retention_days must be between 0 and 3650'],
    ['telemetry_retention_days', -1, 'telemetry_retention_days must be between 0 and 3650'],
    ['telemetry_retention_days', 2.5, 'telemetry_retention_days must be an integer'],
    ['telemetry_retention_days', '', 'telemetry_retention_days must be a number'],
    ['project_default_cpu', 0.5, ''],
    ['cookie_secure', true, ''],
    ['site_name', '   ', 'site_name is required'],
    ['site_name', 'a\nb', 'site_name must be 1-80 printable characters'],
    ['site_name', 'x'.repeat(81), 'site_name must be 1-80 printable characters'],
    ['site_name', 'tab\tis fine', ''],
    ['mesh_peer_id', '', ''],
    ['mtls_mode', 'required', ''],
    ['mtls_mode', 'Required', 'mtls_mode must be disabled|optional|required'],
    ['compose_dir', '', 'compose_dir is required'],
    ['compose_dir', '/srv/%2e%2e/etc', 'compose_dir contains invalid path sequence: ..'],
    ['compose_dir', '/srv/a..b', 'compose_dir contains invalid path sequence: ..'],
    ['compose_dir', '/srv/%zz..', 'compose_dir contains path traversal sequence (..)'],
    ['compose_dir', '/srv/stacks', ''],
    ['backup_encryption_passphrase', 'short', 'backup_encryption_passphrase must be at least 8 characters'],
    ['backup_encryption_passphrase', '   ', ''],
    ['mesh_coordinator_url', 'ftp://x', 'mesh_coordinator_url must be an absolute http(s) URL'],
    ['mesh_coordinator_url', 'https://coord.example/api', ''],
    // Refused at save by the node, which would raise it to 5 at its next start.
    ['telemetry_interval_seconds', 4, 'telemetry_interval_seconds must be between 5 and 86400'],
    ['telemetry_interval_seconds', 5, ''],
    // Origins in the node's words, entry by entry.
    ['cors_allowed_origins', '', ''],
    ['cors_allowed_origins', 'https://panel.example.com/, http://localhost:5173', ''],
    ['cors_allowed_origins', 'https://a.example, *', 'cors_allowed_origins cannot use wildcard when credentials are enabled'],
    ['cors_allowed_origins', 'panel.example.com', 'invalid CORS origin: panel.example.com'],
    ['cors_allowed_origins', 'null', 'invalid CORS origin: null'],
    ['cors_allowed_origins', 'ftp://files.example', 'invalid CORS origin scheme: ftp'],
    ['cors_allowed_origins', 'https://a.example/app', 'CORS origin must not include path, query, credentials, or fragment'],
    ['cors_allowed_origins', 'https://u:p@a.example', 'CORS origin must not include path, query, credentials, or fragment'],
    ['cors_allowed_origins', 'https://a.example:99999', 'invalid CORS origin: https://a.example:99999'],
  ];
  it.each(cases)('%s = %j', (key, value, want) => {
    expect(settingProblem(def(key), value)).toBe(want);
  });
});

describe('passwordProblem', () => {
  it('names the first rule broken, counting bytes and Unicode classes', () => {
    expect(passwordProblem('Abcdefghij1')).toBe('password must be at least 12 characters');
    expect(passwordProblem('abcdefghijk1!')).toBe('password must contain at least one uppercase letter');
    expect(passwordProblem('Abcdefghijk1')).toBe('password must contain at least one special character');
    expect(passwordProblem('Abcdefghijk1!')).toBe('');
    // Eleven characters, one of them two bytes long: long enough.
    expect(passwordProblem('Äbcdefghi1!')).toBe('');
    // A letter of another script is a letter, not a special character.
    expect(passwordProblem('Abcdefghij1ж')).toBe('password must contain at least one special character');
  });
});

describe('cronCommandProblem', () => {
  const cases: Array<[string, string]> = [
    ['/usr/bin/backup --full', ''],
    ['', 'Cron command: command is required'],
    ['a | b', 'Cron command: command contains disallowed character sequence: |'],
    // The first refused sequence in the node's order is the one named.
    ['a && b', 'Cron command: command contains disallowed character sequence: &&'],
    ['echo $(id); true', 'Cron command: command contains disallowed character sequence: ;'],
    ['echo ${HOME}', 'Cron command: command contains disallowed character sequence: ${'],
    ['cat < in', 'Cron command: command contains disallowed character sequence: <'],
    ['x'.repeat(4097), 'Cron command: command exceeds maximum length of 4096 characters'],
  ];
  it.each(cases)('%j', (command, want) => {
    expect(cronCommandProblem(command)).toBe(want);
  });
});
