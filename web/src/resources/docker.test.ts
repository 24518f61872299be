import { afterEach, describe, expect, it, vi } from 'vitest';
import { containerTone, pullImage, type PullEvent } from './docker';

// A reply whose body arrives in the given chunks.
function streamReply(chunks: string[], status = 200): Response {
  const enc = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(enc.encode(chunk));
      c.close();
    },
  });
  return new Response(body, { status, headers: { 'Content-Type': 'text/event-stream' } });
}

async function pullWith(reply: Response): Promise<PullEvent[]> {
  vi.stubGlobal('fetch', vi.fn(async () => reply));
  vi.stubGlobal('document', { cookie: 'csrf_token=t0k' });
  const seen: PullEvent[] = [];
  await pullImage('vt/busybox:1', (ev) => seen.push({ event: ev.event, data: ev.data }));
  return seen;
}

afterEach(() => vi.unstubAllGlobals());

describe('pullImage', () => {
  it('hands over each event of the progress stream, however the text is split', async () => {
    const seen = await pullWith(
      streamReply([
        'event: progress\ndata: {"id":"a1","status":"Downloading"}\n',
        '\nevent: pro',
        'gress\ndata: {"status":"Extracting"}\n\n: keep-alive\n\n',
        'event: done\ndata: image pulled: vt/busybox:1\n\n',
      ]),
    );
    expect(seen).toEqual([
      { event: 'progress', data: '{"id":"a1","status":"Downloading"}' },
      { event: 'progress', data: '{"status":"Extracting"}' },
      { event: 'done', data: 'image pulled: vt/busybox:1' },
    ]);
    const [, init] = vi.mocked(fetch).mock.calls[0];
    expect(new Headers(init?.headers).get('X-CSRF-Token')).toBe('t0k');
  });

  it('turns a refused pull into one error event with the reply’s message', async () => {
    const refused = new Response(JSON.stringify({ error: { code: 'FORBIDDEN', message: 'registry not allowed' } }), {
      status: 403,
    });
    expect(await pullWith(refused)).toEqual([{ event: 'error', data: 'registry not allowed' }]);
  });
});

describe('containerTone', () => {
  it.each([
    ['running', 'Up 3 minutes', 'ok'],
    ['exited', 'Exited (0) 5 minutes ago', 'neutral'],
    ['exited', 'Exited (137) 5 minutes ago', 'error'],
    ['exited', 'Exited (1) 1 second ago', 'error'],
    ['dead', '', 'error'],
    ['created', 'Created', 'neutral'],
    ['paused', 'Up 1 hour (Paused)', 'neutral'],
  ])('%s %j reads %s', (state, status, want) => expect(containerTone(state, status)).toBe(want));
});
