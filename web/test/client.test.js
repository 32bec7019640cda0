// nubo.js Client against a fake engine over real WebSockets on 127.0.0.1.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const WebSocket = require('ws');
const nubo = require('../nubo.js');
const { frame, startEngine, waitFor } = require('./fake-engine.js');

const Request = 1,
  Response = 2,
  Notify = 3;
const fast = { WebSocket, minDelay: 10, maxDelay: 40, factor: 2, jitter: 0.5 };

/** Runs `fn(engine)` with a fresh engine and closes every client it made. */
function withEngine(onMessage, fn) {
  return async () => {
    const engine = await startEngine(onMessage);
    const clients = [];
    const connect = (options = {}) => {
      const c = nubo.connect(engine.url, { ...fast, ...options });
      clients.push(c);
      return c;
    };
    try {
      await fn(engine, connect);
    } finally {
      for (const c of clients) c.close();
      await engine.close();
    }
  };
}

const opened = (client) => waitFor(() => client.state === 'open', 'open');
const answer = (conn, msg, body, flags = 0) =>
  conn.send(frame({ cmd: Response, method: msg.method, body, seq: msg.seq, flags }));

test(
  'matches answers to calls by sequence number',
  withEngine(undefined, async (engine, connect) => {
    const client = connect();
    const calls = [
      client.call('/a', 'one'),
      client.call('/b', { n: 2 }),
      client.call('/c', new Uint8Array([0, 1])),
    ];
    const conn = await engine.conn(0);
    await waitFor(() => conn.received.length === 3, 'three requests');
    const [a, b, c] = conn.received;
    assert.deepEqual([a.cmd, a.method, a.body, a.binary], [Request, '/a', 'one', true]);
    assert.equal(b.body, '{"n":2}');
    assert.equal(c.raw.length, 16 + 2 + 2);
    assert.equal(engine.wsMessages, 3, 'one WebSocket message per engine message');
    assert.equal(new Set([a.seq, b.seq, c.seq]).size, 3);

    // Answers in reverse order: two in one WebSocket message, the third cut in three pieces.
    conn.send(
      Buffer.concat([
        frame({ cmd: Response, method: '/c', body: 'for c', seq: c.seq }),
        frame({ cmd: Response, method: '/b', body: '[2]', seq: b.seq }),
      ]),
    );
    const last = frame({ cmd: Response, method: '/a', body: 'for a', seq: a.seq });
    for (const piece of [last.subarray(0, 3), last.subarray(3, 20), last.subarray(20)])
      conn.send(piece);

    const [ra, rb, rc] = await Promise.all(calls);
    assert.equal(ra.text(), 'for a');
    assert.deepEqual(rb.json(), [2]);
    assert.equal(rc.text(), 'for c');
  }),
);

test(
  'rejects error answers with their text',
  withEngine(
    (msg, conn) => {
      answer(conn, msg, 'method not found', 1);
    },
    async (engine, connect) => {
      const client = connect();
      await assert.rejects(client.call('/x'), (err) => {
        assert.ok(err instanceof nubo.NuboError);
        assert.equal(err.code, 'remote');
        assert.equal(err.message, 'method not found');
        assert.equal(err.body.text(), 'method not found');
        return true;
      });
    },
  ),
);

test(
  'rejects on timeout and ignores the late answer',
  withEngine(undefined, async (engine, connect) => {
    const client = connect({ timeout: 30 });
    await opened(client);
    await assert.rejects(client.call('/slow'), { code: 'timeout' });
    const conn = await engine.conn(0);
    answer(conn, conn.received[0], 'late');

    const next = client.call('/slow', null, { timeout: 5000 });
    await waitFor(() => conn.received.length === 2, 'second request');
    answer(conn, conn.received[1], 'on time');
    assert.equal((await next).text(), 'on time');
    assert.equal(client.state, 'open');
  }),
);

test(
  'delivers server notifies to their handlers',
  withEngine(undefined, async (engine, connect) => {
    const client = connect();
    const got = [];
    const off = client.on('/notify', (body, seq, method) => got.push([method, seq, body.text()]));
    client.on('/other', (body) => got.push(['other', body.size]));
    await opened(client);
    const conn = await engine.conn(0);
    const big = 'N'.repeat(597);
    conn.send(
      Buffer.concat([
        frame({ cmd: Notify, method: '/notify', body: big, seq: 1n }),
        frame({ cmd: Notify, method: '/other', body: 'xyz', seq: 2n }),
        frame({ cmd: Notify, method: '/unknown', body: 'ignored', seq: 3n }),
      ]),
    );
    const split = frame({ cmd: Notify, method: '/notify', body: 'split', seq: 2n ** 64n - 1n });
    conn.send(split.subarray(0, 9));
    conn.send(split.subarray(9));
    // A text WebSocket message feeds the same stream.
    conn.socket.send(
      frame({ cmd: Notify, method: '/notify', body: 'text', seq: 4n }).toString('latin1'),
    );
    await waitFor(() => got.length === 4, 'four notifies');
    // Sequence numbers reach handlers as Numbers: exact below 2^53, the nearest double above.
    assert.deepEqual(got, [
      ['/notify', 1, big],
      ['other', 3],
      ['/notify', 2 ** 64, 'split'],
      ['/notify', 4, 'text'],
    ]);

    off();
    conn.send(frame({ cmd: Notify, method: '/notify', body: 'after off', seq: 5n }));
    conn.send(frame({ cmd: Notify, method: '/other', body: 'marker', seq: 6n }));
    await waitFor(() => got.length === 5, 'marker');
    assert.deepEqual(got[4], ['other', 6]);
  }),
);

test(
  'sends notifies one way',
  withEngine(undefined, async (engine, connect) => {
    const client = connect();
    assert.equal(client.notify('/early', 'x'), false, 'not sent before open');
    await opened(client);
    assert.equal(client.notify('/auth', 'qzj'), true);
    const conn = await engine.conn(0);
    await waitFor(() => conn.received.length === 1, 'notify');
    assert.deepEqual(
      [conn.received[0].cmd, conn.received[0].method, conn.received[0].body],
      [Notify, '/auth', 'qzj'],
    );
    assert.throws(() => client.notify('', 'x'), RangeError);
  }),
);

test(
  'reconnects with backoff and re-runs the open hook before waiting calls',
  withEngine(
    (msg, conn) => {
      if (msg.method === '/auth') {
        // Answered late, so that a call sent before the hook finished would show.
        setTimeout(() => {
          conn.authAnswered = true;
          answer(conn, msg, msg.body === 'qzj' ? '0' : '1');
        }, 30);
      } else if (msg.method === '/echo') {
        msg.afterAuth = conn.authAnswered === true;
        answer(conn, msg, msg.body);
      }
    },
    async (engine, connect) => {
      const states = [];
      const auths = [];
      const client = connect({
        onstate: (state, detail) => states.push(detail),
        onopen: async (c) => auths.push((await c.call('/auth', 'qzj')).text()),
      });
      await waitFor(() => auths.length === 1, 'first auth');

      const inFlight = client.call('/never');
      await waitFor(() => engine.conns[0].received.length === 2, 'call in flight');
      engine.conns[0].socket.terminate();
      await assert.rejects(inFlight, { code: 'disconnected' });
      const queued = client.call('/echo', 'queued while down');

      await waitFor(() => auths.length === 2, 'auth after reconnect');
      assert.equal((await queued).text(), 'queued while down');
      const second = engine.conns[1].received.map((m) => m.method);
      assert.deepEqual(second, ['/auth', '/echo'], "the hook's call goes first");
      assert.equal(engine.conns[1].received[1].afterAuth, true, 'waiting calls wait for the hook');
      assert.deepEqual(auths, ['0', '0']);
      assert.equal(
        engine.conns[1].received[0].seq,
        1n,
        'sequence numbers start again per connection',
      );

      const names = states.map((s) => s.state);
      assert.deepEqual(names.slice(0, 4), ['connecting', 'open', 'reconnecting', 'connecting']);
      assert.equal(names.at(-1), 'open');
      const wait = states[2];
      assert.equal(wait.attempt, 1);
      assert.ok(wait.delay >= 5 && wait.delay <= 10, `first delay ${wait.delay}`);
    },
  ),
);

test('grows the retry delay exponentially with jitter, up to the maximum', async () => {
  const port = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
  const delays = [];
  const client = nubo.connect(`ws://127.0.0.1:${port}/ws`, {
    ...fast,
    onstate: (state, d) => state === 'reconnecting' && delays.push([d.attempt, d.delay]),
  });
  try {
    await waitFor(() => delays.length >= 5, 'five retries');
  } finally {
    client.close();
  }
  const bases = delays.slice(0, 5).map(([attempt]) => Math.min(40, 10 * 2 ** (attempt - 1)));
  delays.slice(0, 5).forEach(([attempt, delay], i) => {
    assert.ok(
      delay >= bases[i] / 2 && delay <= bases[i],
      `attempt ${attempt}: ${delay} not in [${bases[i] / 2}, ${bases[i]}]`,
    );
  });
  // Jitter: all five at their full base would take a chance below one in ten million.
  assert.ok(
    delays.slice(0, 5).some(([, delay], i) => delay < bases[i]),
    'delays are jittered',
  );
  assert.deepEqual(
    delays.slice(0, 5).map(([a]) => a),
    [1, 2, 3, 4, 5],
  );
  assert.equal(client.state, 'closed');
});

test(
  'close() rejects waiting calls and stops reconnecting',
  withEngine(undefined, async (engine, connect) => {
    const client = connect();
    await opened(client);
    const pending = client.call('/never');
    await waitFor(() => engine.conns[0]?.received.length === 1, 'request');
    client.close();
    await assert.rejects(pending, { code: 'closed' });
    await assert.rejects(client.call('/late'), { code: 'closed' });
    assert.equal(client.state, 'closed');
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(engine.conns.length, 1, 'no reconnection');
  }),
);

test(
  'without reconnect a drop ends the client',
  withEngine(undefined, async (engine, connect) => {
    const client = connect({ reconnect: false });
    await opened(client);
    const pending = client.call('/never');
    await waitFor(() => engine.conns[0]?.received.length === 1, 'request');
    engine.conns[0].socket.close();
    await assert.rejects(pending, { code: 'disconnected' });
    await waitFor(() => client.state === 'closed', 'closed');
  }),
);

test(
  'wraps the 64-bit sequence number',
  withEngine(
    (msg, conn) => {
      answer(conn, msg, `seq ${msg.seq}`);
    },
    async (engine, connect) => {
      const client = connect({ firstSeq: 2n ** 64n - 1n });
      const answers = await Promise.all([client.call('/a'), client.call('/b')]);
      assert.deepEqual(
        answers.map((b) => b.text()),
        ['seq 18446744073709551615', 'seq 0'],
      );
    },
  ),
);

test(
  'answers server requests from on() handlers',
  withEngine(undefined, async (engine, connect) => {
    const client = connect();
    client.on('/ping', async (body) => `pong ${body.text()}`);
    client.on('/fail', () => {
      throw new Error('no luck');
    });
    await opened(client);
    const conn = await engine.conn(0);
    conn.send(
      Buffer.concat([
        frame({ cmd: Request, method: '/ping', body: 'hi', seq: 11n, flags: 2 }),
        frame({ cmd: Request, method: '/fail', seq: 12n }),
        frame({ cmd: Request, method: '/none', seq: 13n }),
      ]),
    );
    await waitFor(() => conn.received.length === 3, 'three answers');
    const bySeq = Object.fromEntries(
      conn.received.map((m) => [m.seq, [m.cmd, m.flags, m.method, m.body]]),
    );
    assert.deepEqual(bySeq, {
      11: [Response, 2, '/ping', 'pong hi'],
      12: [Response, 1, '/fail', 'no luck'],
      13: [Response, 1, '/none', 'method not found'],
    });
  }),
);

test(
  'reports invalid messages and reconnects after a corrupt stream',
  withEngine(undefined, async (engine, connect) => {
    const errors = [];
    const client = connect();
    client.addEventListener('error', (ev) => errors.push(ev.detail.error.message));
    const got = [];
    client.on('/n', (body) => got.push(body.text()));
    await opened(client);
    const conn = await engine.conn(0);
    const badMethod = frame({ cmd: Notify, method: '/n', body: 'dropped' });
    badMethod[7] = 0;
    conn.send(
      Buffer.concat([
        badMethod,
        frame({ cmd: 9, method: '/n' }),
        frame({ cmd: Notify, method: '/n', body: 'kept' }),
      ]),
    );
    await waitFor(() => got.length === 1, 'valid notify');
    assert.deepEqual(got, ['kept']);
    assert.deepEqual(errors, ['nubo: invalid method length 0', 'nubo: invalid cmd [9]']);

    const huge = Buffer.alloc(16);
    huge.writeUInt32LE(0xffffffff, 0);
    conn.send(huge);
    await waitFor(() => engine.conns.length === 2 && client.state === 'open', 'reconnected');
    assert.equal(errors[2], 'nubo: invalid body length: 4294967295');
  }),
);

test(
  'refuses bad methods and bodies without sending',
  withEngine(undefined, async (engine, connect) => {
    const client = connect();
    const bad = () => [
      assert.rejects(client.call(''), RangeError),
      assert.rejects(client.call('m'.repeat(128)), RangeError),
      assert.rejects(client.call('/m', Symbol('x')), TypeError),
    ];
    await Promise.all(bad()); // still connecting
    await opened(client);
    await Promise.all(bad());
    assert.throws(() => client.on('', () => {}), RangeError);
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(engine.wsMessages, 0);
  }),
);
