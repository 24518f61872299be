import { afterEach, describe, expect, it, vi } from 'vitest';
import { ReplyMismatch } from '../api';
import TelemetrySummary from '../components/TelemetrySummary.vue';
import { checkSession, session } from '../session';
import { mount, textOf } from '../testing/mount';
// Replies as a node of this version sends them (read from a running node; long lists shortened).
import replies from '../testing/replies.json';
import * as auth from './auth';
import * as cron from './cron';
import * as files from './files';
import { getReadiness } from './health';
import * as storage from './objectStorage';
import * as settings from './settings';
import * as system from './system';
import * as telemetry from './telemetry';
import * as users from './users';

type Reply = keyof typeof replies;

/** Every fetch answers with `data` in the envelope and the given status. */
function answer(data: unknown, status = 200) {
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response(JSON.stringify({ data }), { status })),
  );
}

/** A copy of `value` with the member at `path` ("a.b[2].c") set, or removed for undefined. */
function changed(value: unknown, path: string, to: unknown): unknown {
  const copy = structuredClone(value) as Record<string, unknown>;
  const keys = path.split(/\.|\[(\d+)\]/).filter((k) => k !== undefined && k !== '');
  let at: Record<string, unknown> = copy;
  for (const k of keys.slice(0, -1)) at = at[k] as Record<string, unknown>;
  const last = keys[keys.length - 1];
  if (to === undefined) delete at[last];
  else at[last] = to;
  return copy;
}

async function failure(call: () => Promise<unknown>): Promise<unknown> {
  return call().then(
    () => 'resolved',
    (err: unknown) => err,
  );
}

afterEach(() => vi.unstubAllGlobals());

// [call, the reply it gets, a member to spoil, its wrong value (undefined: left out), the detail named, the call]
const cases: Array<[string, Reply, string, unknown, string, () => Promise<unknown>]> = [
  ['getMe', 'me', 'role', null, 'role: expected a string, got null', () => auth.getMe()],
  ['login', 'login', 'user_id', 7, 'user_id: expected a string, got a number', () => auth.login('admin', 'pw')],
  ['getLive', 'live', 'storage[1].exists', 'yes', 'storage[1].exists: expected true or false, got a string', () => telemetry.getLive()],
  ['getLive', 'live', 'alerts[0].level', 'fatal', 'alerts[0].level: expected "danger" or "warning", got a string', () => telemetry.getLive()],
  ['getLive', 'live', 'capacity', undefined, 'capacity: expected an object, got undefined', () => telemetry.getLive()],
  ['getHistory', 'history', 'series.vantrell_host_cpu_usage_percent[2].value', null, 'series.vantrell_host_cpu_usage_percent[2].value: expected a number, got null', () => telemetry.getHistory(1, 3)],
  ['getPanelStatus', 'panel', 'capabilities.docker', 'true', 'capabilities.docker: expected true or false, got a string', () => system.getPanelStatus()],
  ['getPanelStatus', 'panel', 'mesh_ingress.required_scopes', 'ingress:read', 'mesh_ingress.required_scopes: expected a list, got a string', () => system.getPanelStatus()],
  ['checkMeshIngress', 'check', 'checked', undefined, 'checked: expected true or false, got undefined', () => system.checkMeshIngress()],
  ['getSystemInfo', 'info', 'ftp', true, 'ftp: expected an object, got true or false', () => system.getSystemInfo()],
  ['getSystemMetrics', 'metrics', 'network.interfaces.eth0.rx_bytes', '1', 'network.interfaces.eth0.rx_bytes: expected a number, got a string', () => system.getSystemMetrics()],
  ['getSystemLogs', 'logs', 'lines', 'one line', 'lines: expected a list, got a string', () => system.getSystemLogs(3)],
  ['getSettings', 'settings', 'cookie_secure', 'false', 'cookie_secure: expected true or false, got a string', () => settings.getSettings()],
  ['getSettings', 'settings', 'mesh_api_token_set', undefined, 'mesh_api_token_set: expected true or false, got undefined', () => settings.getSettings()],
  ['getSettings', 'settings', 'port', '8080', 'port: expected a number, got a string', () => settings.getSettings()],
  ['updateSettings', 'settings_put', 'status', undefined, 'status: expected a string, got undefined', () => settings.updateSettings({ site_name: 'x' })],
  ['getReadiness', 'readyz', 'checks.database', 'ok', 'checks.database: expected an object, got a string', () => getReadiness()],
  ['getStorageStatus', 'storage_status', 'health.version', 2, 'health.version: expected a string, got a number', () => storage.getStorageStatus()],
  ['provisionBucket', 'provision', 'credentials.secret_access_key', null, 'credentials.secret_access_key: expected a string, got null', () => storage.provisionBucket({ app_id: 'shop', bucket_name: 'media' })],
  ['getBucketUsage', 'usage', 'object_count', '12', 'object_count: expected a number, got a string', () => storage.getBucketUsage('b', 'a')],
  ['setBucketQuota', 'quota', 'status', true, 'status: expected a string, got true or false', () => storage.setBucketQuota('media', 1024, 0)],
  ['createCredentials', 'creds', 'credentials', undefined, 'credentials: expected an object, got undefined', () => storage.createCredentials('shop', 'media')],
  ['revokeCredentials', 'revoke', 'status', null, 'status: expected a string, got null', () => storage.revokeCredentials('AKFAKE0001')],
  ['deprovisionBucket', 'deprovision', 'success', 'yes', 'success: expected true or false, got a string', () => storage.deprovisionBucket('shop', 'media')],
  ['createDirectory', 'mkdir', 'path', undefined, 'path: expected a string, got undefined', () => files.createDirectory('/site')],
  ['writeFile', 'write', 'status', 0, 'status: expected a string, got a number', () => files.writeFile('/site/a.txt', 'hi')],
  ['renamePath', 'rename', 'new_path', null, 'new_path: expected a string, got null', () => files.renamePath('/site/a.txt', '/site/b.txt')],
  ['changeMode', 'chmod', 'mode', 420, 'mode: expected a string, got a number', () => files.changeMode('/site/b.txt', '0644')],
  ['createArchive', 'archive', 'file_count', '1', 'file_count: expected a number, got a string', () => files.createArchive(['/site/b.txt'], 'zip', '/site/x.zip', '/site')],
  ['deletePath', 'delete', 'path', [], 'path: expected a string, got a list', () => files.deletePath('/site/x.zip')],
  ['updateUser', 'user_update', 'active', 1, 'active: expected true or false, got a number', () => users.updateUser('c2b6fd0f', { email: 'ann@example.com' })],
  ['deleteUser', 'deleted', 'status', undefined, 'status: expected a string, got undefined', () => users.deleteUser('c2b6fd0f')],
  ['deleteCronJob', 'deleted', 'status', 5, 'status: expected a string, got a number', () => cron.deleteCronJob('c1')],
];

describe('replies of the node', () => {
  it.each(cases)('%s takes the real reply "%s" as it is and names a wrong %s', async (_name, key, path, wrong, detail, call) => {
    const real = replies[key];
    answer(real);
    await expect(call()).resolves.toEqual(real);

    answer(changed(real, path, wrong));
    const err = await failure(call);
    expect(err).toBeInstanceOf(ReplyMismatch);
    expect((err as ReplyMismatch).detail).toBe(detail);
  });

  it('reads the readiness report of a node that is not ready, and a user that went away meanwhile', async () => {
    const notReady = changed(replies.readyz, 'status', 'not_ready');
    answer(notReady, 503);
    await expect(getReadiness()).resolves.toEqual(notReady);
    answer(null);
    await expect(users.updateUser('c2b6fd0f', { email: 'x@example.com' })).resolves.toBeNull();
  });
});

describe('the live telemetry stream', () => {
  function streamOf(events: unknown[]): Response {
    const text = events.map((e) => `event: snapshot\ndata: ${JSON.stringify(e)}\n\n`).join('');
    return new Response(text, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
  }

  it('hands on readings of the expected form and names a reading of another form', async () => {
    const bad = changed(replies.live, 'memory.used_percent', 'high');
    vi.stubGlobal('fetch', vi.fn(async () => streamOf([replies.live, bad])));
    const seen: unknown[] = [];
    const notes: string[] = [];
    let ended: () => void = () => {};
    const done = new Promise<void>((resolve) => (ended = resolve));
    const handle = telemetry.followTelemetry(
      (s) => seen.push(s),
      (message) => {
        notes.push(message);
        ended();
      },
    );
    await done;
    handle.close();
    expect(seen).toEqual([replies.live]);
    expect(notes).toEqual([
      'The reply to GET /api/v1/telemetry/stream does not have the expected form (memory.used_percent: expected a number, got a string).',
    ]);
  });
});

describe('views given a reply of another form', () => {
  it('the overview telemetry card shows the mismatch box every view shows', async () => {
    answer(changed(replies.live, 'cpu', undefined));
    const view = mount(TelemetrySummary, {});
    await vi.waitFor(() => expect(view.findAll('button').length).toBeGreaterThan(0), { timeout: 5000 });
    expect(view.findAll('div').some((d) => d.props.role === 'alert')).toBe(true);
    const text = view.findAll('div').map(textOf).join(' ');
    expect(text).toContain("The node's reply about telemetry was not understood.");
    expect(text).toContain('GET /api/v1/telemetry/live does not have the expected form (cpu: expected an object, got undefined)');
    expect(view.findAll('button').map(textOf)).toEqual(['Try again']);
    view.unmount();
  });

  it('the session check says on the login view that the reply was not understood', async () => {
    answer(changed(replies.me, 'username', undefined));
    await expect(checkSession()).resolves.toBe(false);
    expect(session.user).toBeNull();
    expect(session.notice).toBe(
      "The node's reply about the session was not understood. The reply to GET /api/v1/auth/me does not have the expected form (username: expected a string, got undefined).",
    );
  });
});
