// nubo.js connection handling against the fake engine: refusals, dead links, reuse, the auth
// hook, aborted calls and bounded buffering.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const nubo = require('../nubo.js');
const { frame, startEngine, waitFor } = require('./fake-engine.js');

const Response = 2,
  Notify = 3;
const fast = { WebSocket, minDelay: 10, maxDelay: 40, factor: 2, jitter: 0.5 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const answer = (conn, msg, body, flags = 0) =>
  conn.send(frame({ cmd: Response, method: msg.method, body, seq: msg.seq, flags }));

/** Runs `fn(engine, connect, states)` with a fresh engine; `states` collects state details. */
function withEngine(onMessage, fn, serverOptions) {
  return async () => {
    const engine = await startEngine(onMessage, serverOptions);
    const clients = [];
    const states = [];
    const connect = (options = {}) => {
      const c = nubo.connect(engine.url, {
        ...fast,
        onstate: (state, detail) => states.push(detail),
        ...options,
      });
      clients.push(c);
      return c;
    };
    try {
      await fn(engine, connect, states);
    } finally {
      for (const c of clients) c.disconnect();
      await engine.close();
    }
  };
}

const refusals = [
  {
    name: 'a handshake answered 403',
    server: { verifyClient: (info, cb) => cb(false, 403) },
    expect: { code: 1006, status: 403, refused: /refused the WebSocket handshake \(HTTP 403\)/ },
  },
  {
    name: 'a close with 1008 (policy)',
    onConnect: (conn) => conn.socket.close(1008, 'not allowed'),
    expect: { code: 1008, reason: 'not allowed', refused: /closed the connection with 1008/ },
  },
  {
    name: 'a close with 1009 (too big)',
    onConnect: (conn) => conn.socket.close(1009, ''),
    expect: { code: 1009, reason: '', refused: /with 1009$/ },
  },
  {
    name: 'a close code the application lists',
    options: { noRetry: [4403] },
    onConnect: (conn) => conn.socket.close(4403, 'banned'),
    expect: { code: 4403, reason: 'banned', refused: /with 4403 \(banned\)/ },
  },
];

for (const { name, server, options, onConnect, expect } of refusals) {
  test(
    `stops reconnecting after ${name} and says why`,
    withEngine(
      undefined,
      async (engine, connect, states) => {
        const client = connect(options);
        const waiting = assert.rejects(client.call('/m'), { code: 'disconnected' });
        if (onConnect) onConnect(await engine.conn(0));
        await waitFor(() => client.state === 'closed', 'closed');
        await waiting;
        const last = states.at(-1);
        assert.equal(last.state, 'closed');
        assert.match(last.refused, expect.refused);
        for (const key of ['code', 'reason', 'status']) {
          if (key in expect) assert.equal(last[key], expect[key], key);
        }
        await sleep(100);
        assert.equal(states.filter((s) => s.state === 'connecting').length, 1, 'one attempt');
        await assert.rejects(client.call('/m'), { code: 'closed' });

        // connect() tries again on request.
        client.connect();
        await waitFor(() => states.filter((s) => s.state === 'connecting').length === 2, 'retry');
      },
      server,
    ),
  );
}

test(
  'retries after closes and handshake answers that may pass, with code and reason',
  withEngine(
    undefined,
    async (engine, connect, states) => {
      const client = connect();
      await waitFor(() => states.filter((s) => s.state === 'reconnecting').length >= 2, 'retries');
      const [first] = states.filter((s) => s.state === 'reconnecting');
      assert.deepEqual([first.code, first.status, first.refused], [1006, 503, undefined]);
      assert.notEqual(client.state, 'closed');
    },
    { verifyClient: (info, cb) => cb(false, 503) },
  ),
);

test(
  'a server going away (1001) is retried and the state tells the close',
  withEngine(undefined, async (engine, connect, states) => {
    const client = connect();
    (await engine.conn(0)).socket.close(1001, 'restarting');
    await waitFor(() => engine.conns.length === 2 && client.state === 'open', 'back');
    const wait = states.find((s) => s.state === 'reconnecting');
    assert.deepEqual([wait.code, wait.reason, wait.refused], [1001, 'restarting', undefined]);
  }),
);

test(
  'a call unanswered on a silent link replaces the connection',
  withEngine(
    (msg, conn) => msg.method === '/echo' && answer(conn, msg, msg.body),
    async (engine, connect, states) => {
      const client = connect({ silence: 300, timeout: 10000 });
      // Quiet but healthy: no call waits, so no silence is measured.
      await waitFor(() => client.state === 'open', 'open');
      await sleep(700);
      assert.equal(engine.conns.length, 1);
      assert.equal((await client.call('/echo', 'x')).text(), 'x');

      const started = Date.now();
      await assert.rejects(client.call('/never'), { code: 'disconnected' });
      assert.ok(Date.now() - started < 5000, 'well before the call timeout');
      const wait = states.find((s) => s.state === 'reconnecting');
      assert.equal(wait.code, 4000);
      assert.match(wait.reason, /nothing received for 300 ms/);
      await waitFor(() => engine.conns.length === 2 && client.state === 'open', 'new connection');
    },
  ),
);

test(
  'messages from the server keep a slow call alive; keepalive calls find a dead idle link',
  withEngine(
    (msg, conn) => {
      if (msg.method === '/slow') setTimeout(() => answer(conn, msg, 'done'), 1200);
      // The first connection answers keepalives (with an error, as for any unknown method).
      if (msg.method === '/ping' && conn === conn.engine.conns[0] && !conn.mute) {
        answer(conn, msg, 'method not found', 1);
      }
    },
    async (engine, connect) => {
      const client = connect({ silence: 400, keepalive: 200, timeout: 10000 });
      const conn = await engine.conn(0);
      conn.engine = engine;
      const ticker = setInterval(
        () => conn.send(frame({ cmd: Notify, method: '/tick', seq: 1n })),
        50,
      );
      try {
        assert.equal((await client.call('/slow')).text(), 'done');
      } finally {
        clearInterval(ticker);
      }
      await sleep(800);
      assert.equal(engine.conns.length, 1, 'answered keepalives keep the connection');
      assert.ok(conn.received.filter((m) => m.method === '/ping').length >= 2, 'keepalives sent');

      conn.mute = true;
      await waitFor(() => engine.conns.length === 2, 'replaced after unanswered keepalive');
    },
  ),
);

test('reconnects at once when the browser comes online or the page becomes visible', async () => {
  const win = new EventTarget();
  const doc = new EventTarget();
  doc.visibilityState = 'visible';
  const saved = {
    addEventListener: globalThis.addEventListener,
    removeEventListener: globalThis.removeEventListener,
    document: globalThis.document,
  };
  globalThis.addEventListener = win.addEventListener.bind(win);
  globalThis.removeEventListener = win.removeEventListener.bind(win);
  globalThis.document = doc;
  const engine = await startEngine();
  const client = nubo.connect(engine.url, { WebSocket, minDelay: 60000, maxDelay: 60000 });
  try {
    await engine.conn(0);
    engine.conns[0].socket.terminate();
    await waitFor(() => client.state === 'reconnecting', 'waiting a minute');
    win.dispatchEvent(new Event('online'));
    await waitFor(() => engine.conns.length === 2 && client.state === 'open', 'online');

    engine.conns[1].socket.terminate();
    await waitFor(() => client.state === 'reconnecting', 'waiting again');
    doc.visibilityState = 'hidden';
    doc.dispatchEvent(new Event('visibilitychange'));
    await sleep(50);
    assert.equal(client.state, 'reconnecting', 'a hidden page waits');
    doc.visibilityState = 'visible';
    doc.dispatchEvent(new Event('visibilitychange'));
    await waitFor(() => engine.conns.length === 3 && client.state === 'open', 'visible');

    // A disconnected client no longer listens.
    client.disconnect();
    win.dispatchEvent(new Event('online'));
    await sleep(50);
    assert.equal(engine.conns.length, 3);
  } finally {
    client.disconnect();
    await engine.close();
    Object.assign(globalThis, saved);
  }
});

test(
  'disconnect() and connect() can be used again on the same client',
  withEngine(
    (msg, conn) => answer(conn, msg, `${msg.method} ${msg.seq}`),
    async (engine, connect, states) => {
      const client = connect();
      assert.equal((await client.call('/a')).text(), '/a 1');
      client.disconnect();
      assert.deepEqual(states.at(-1), { state: 'closed', code: 1000, reason: '' });
      await assert.rejects(client.call('/b'), { code: 'closed' });
      client.disconnect(); // twice is harmless

      assert.equal(client.connect(), client);
      const queued = client.call('/c');
      assert.equal((await queued).text(), '/c 1', 'a new connection starts at seq 1');
      assert.equal(engine.conns.length, 2);
      client.connect(); // while open: nothing happens
      await sleep(30);
      assert.equal(engine.conns.length, 2);
    },
  ),
);

test(
  'the auth hook runs on every connection before any other call',
  withEngine(
    (msg, conn) => {
      if (msg.method === '/auth') setTimeout(() => answer(conn, msg, msg.body.toUpperCase()), 20);
      else answer(conn, msg, 'ok');
    },
    async (engine, connect) => {
      const tokens = ['t1', 't2'];
      const answers = [];
      const client = connect({
        // A fresh token each time, fetched asynchronously.
        auth: async () => {
          await sleep(10);
          return tokens.shift();
        },
        onopen: (c) => c.call('/after-auth'),
      });
      client.addEventListener('auth', (ev) => answers.push(ev.detail.answer.text()));
      const early = client.call('/queued');
      await early;
      const order = (conn) => conn.received.map((m) => `${m.method}:${m.body}`);
      assert.deepEqual(order(engine.conns[0]), ['/auth:t1', '/after-auth:', '/queued:']);

      engine.conns[0].socket.terminate();
      await waitFor(() => answers.length === 2, 'auth again');
      await waitFor(() => engine.conns[1].received.length >= 2, 'the call after auth');
      assert.deepEqual(answers, ['T1', 'T2']);
      assert.deepEqual(order(engine.conns[1]).slice(0, 2), ['/auth:t2', '/after-auth:']);
    },
  ),
);

test(
  'an AbortSignal withdraws a call before or after it is sent',
  withEngine(undefined, async (engine, connect) => {
    const client = connect();
    const already = AbortSignal.abort('gone');
    await assert.rejects(client.call('/a', 'x', { signal: already }), {
      code: 'aborted',
      cause: 'gone',
    });

    const whileQueued = new AbortController();
    const queued = client.call('/b', 'x', { signal: whileQueued.signal });
    whileQueued.abort();
    await assert.rejects(queued, { code: 'aborted' });

    await waitFor(() => client.state === 'open', 'open');
    const sent = new AbortController();
    const inFlight = client.call('/c', 'x', { signal: sent.signal });
    const conn = await engine.conn(0);
    await waitFor(() => conn.received.length === 1, 'sent');
    sent.abort(new Error('user left'));
    await assert.rejects(
      inFlight,
      (err) => err.code === 'aborted' && err.cause.message === 'user left',
    );
    answer(conn, conn.received[0], 'late'); // ignored
    assert.deepEqual(
      conn.received.map((m) => m.method),
      ['/c'],
      'aborted calls that were not sent never go out',
    );
  }),
);

test(
  'calls wait while the socket buffers too much, and keep their order',
  withEngine(undefined, async (engine, connect) => {
    const client = connect({ maxBuffered: 64 * 1024, timeout: 0 });
    const conn = await engine.conn(0);
    await waitFor(() => client.state === 'open', 'open');
    conn.socket._socket.pause(); // a link that does not drain
    const big = new Uint8Array(16 << 20);
    client.call('/big', big).catch(() => {});
    // Held in the client, this call times out unsent; handed to the socket, it would arrive.
    await assert.rejects(client.call('/held', 'small', { timeout: 100 }), { code: 'timeout' });
    assert.equal(client.notify('/n', 'x'), false, 'notify refused while full');
    const after = client.call('/after', 'small');
    after.catch(() => {});
    assert.equal(conn.received.length, 0);
    conn.socket._socket.resume();
    await waitFor(() => conn.received.length === 2, 'both after drain');
    assert.deepEqual(
      conn.received.map((m) => [m.method, Number(m.seq)]),
      [
        ['/big', 1],
        ['/after', 2],
      ],
    );
  }),
);

test('Body.json() on an empty body says it is empty', () => {
  const cases = [
    [new Uint8Array(0), /the body is empty, not JSON/],
    [new TextEncoder().encode('{"a":1'), SyntaxError],
  ];
  for (const [bytes, error] of cases) assert.throws(() => new nubo.Body(bytes).json(), error);
  assert.deepEqual(new nubo.Body(new TextEncoder().encode('[1]')).json(), [1]);
});
