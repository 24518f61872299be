// Long unbroken values for the layout walk: a container whose image the engine reports as a
// digest ("sha256:" and 64 hex digits) under a 64-character name, 64-character volume and network
// names, a domain with a 63-character label and a mailbox on it, a folder path of long names and
// a cron job whose command is one long path. The engine is shared by every checkout on the
// machine, so what is made there is removed again by `removeLongValues`.
import { request } from 'node:http';

const socketPath = '/var/run/docker.sock';
const long = (prefix, n) => (prefix + 'x'.repeat(n)).slice(0, n);

// One request to the engine's socket; resolves to { status, body } (body parsed when JSON).
function engine(method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = request(
      { socketPath, method, path, headers: data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {} },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => {
          let parsed = null;
          try {
            parsed = text ? JSON.parse(text) : null;
          } catch {
            parsed = text;
          }
          resolve({ status: res.statusCode, body: parsed });
        });
      },
    );
    req.setTimeout(30000, () => req.destroy(new Error(`engine ${method} ${path}: no answer`)));
    req.on('error', reject);
    req.end(data);
  });
}

export function longNames(suffix) {
  return {
    container: long(`vt-web-long-${suffix}-`, 64),
    volume: long(`vt-web-vol-${suffix}-`, 64),
    network: long(`vt-web-net-${suffix}-`, 64),
    domain: `${long(`d${suffix}`, 63)}.example.com`,
    mailbox: long(`m${suffix}`, 64),
    folder: `/${long(`vt-web-folder-${suffix}-`, 120)}/${long('deeper-', 120)}`,
    cron: `web-long-${suffix}`,
  };
}

// Makes the long values; `api(method, path, body)` is the administrator's page request.
export async function seedLongValues(api, names, expect) {
  const image = await engine('GET', '/images/vt%2Fbusybox:1/json');
  expect(image.status === 200, `the engine has no vt/busybox:1 (${image.status})`);
  // Made by image id, the engine lists the container's image as that digest.
  const made = await engine('POST', `/containers/create?name=${names.container}`, { Image: image.body.Id, Cmd: ['sh'] });
  expect(made.status === 201, `creating the container answered ${made.status} ${JSON.stringify(made.body)}`);
  const want = async (what, reply, status = 201) =>
    expect(reply.status === status, `${what} answered ${reply.status} ${JSON.stringify(reply.body)}`);
  await want('the volume', await api('POST', '/api/v1/docker/volumes', { name: names.volume }));
  await want('the network', await api('POST', '/api/v1/docker/networks', { name: names.network }));
  const domain = await api('POST', '/api/v1/domains', { name: names.domain, type: 'primary' });
  await want('the domain', domain);
  await want(
    'the mailbox',
    await api('POST', '/api/v1/email/accounts', { domain_id: domain.body.data.id, local_part: names.mailbox, password: 'Long-Box-Pass-2026!' }),
  );
  const outer = names.folder.slice(0, names.folder.lastIndexOf('/'));
  await want('the folder', await api('POST', '/api/v1/files/mkdir', { path: outer }), 200);
  await want('the inner folder', await api('POST', '/api/v1/files/mkdir', { path: names.folder }), 200);
  await want(
    'the cron job',
    await api('POST', '/api/v1/cron', {
      name: names.cron, command: `/opt${names.folder}/run-the-nightly-report`, minute: '0', hour: '3', day: '*', month: '*', weekday: '*', active: false,
    }),
  );
}

// Removes what the engine holds of the seeded values (the node's own records go with its state).
export async function removeLongValues(names) {
  await engine('DELETE', `/containers/${names.container}?force=true`).catch(() => {});
  await engine('DELETE', `/volumes/${names.volume}?force=true`).catch(() => {});
  await engine('DELETE', `/networks/${names.network}`).catch(() => {});
}
