// nubo.js's token option against the fake engine: the token travels in the URL's query, asked
// for again on each (re)connect.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const nubo = require('../nubo.js');
const { startEngine, waitFor } = require('./fake-engine.js');

const fast = { WebSocket, minDelay: 10, maxDelay: 40, factor: 2, jitter: 0.5 };

/** An engine that records the query of each handshake; `fn(engine, urls, connect)`. */
function withTokens(fn) {
  return async () => {
    const urls = [];
    const engine = await startEngine(undefined, {
      verifyClient: (info, cb) => {
        urls.push(new URL(info.req.url, 'ws://x'));
        cb(true);
      },
    });
    const clients = [];
    const connect = (options) => {
      const c = nubo.connect(engine.url, { ...fast, ...options });
      clients.push(c);
      return c;
    };
    try {
      await fn(engine, urls, connect);
    } finally {
      for (const c of clients) c.disconnect();
      await engine.close();
    }
  };
}

const reconnected = async (engine, client, n) => {
  (await engine.conn(n - 1)).socket.close(1001, 'restarting');
  await waitFor(
    () => engine.conns.length === n + 1 && client.state === 'open',
    `connection ${n + 1}`,
  );
};

test(
  'a token travels as the token query parameter on every connect',
  withTokens(async (engine, urls, connect) => {
    const client = connect({ token: 'a.b c+/&' });
    await waitFor(() => client.state === 'open', 'open');
    await reconnected(engine, client, 1);
    assert.deepEqual(
      urls.map((u) => [u.pathname, u.searchParams.getAll('token')]),
      [
        ['/ws', ['a.b c+/&']],
        ['/ws', ['a.b c+/&']],
      ],
    );
    assert.equal(client.url, engine.url, 'the client keeps its URL without the token');
  }),
);

test(
  'a token function is asked again for each reconnect and may be async',
  withTokens(async (engine, urls, connect) => {
    let n = 0;
    const client = connect({ token: async () => `t${++n}` });
    await waitFor(() => client.state === 'open', 'open');
    await reconnected(engine, client, 1);
    await reconnected(engine, client, 2);
    assert.deepEqual(
      urls.map((u) => u.searchParams.get('token')),
      ['t1', 't2', 't3'],
    );
  }),
);

test(
  'a token that cannot be had is reported and retried; an empty one connects without',
  withTokens(async (engine, urls, connect) => {
    const errors = [];
    const tokens = [() => Promise.reject(new Error('no session')), () => '', () => 'late'];
    const client = connect({
      token: () => {
        const t = tokens.shift();
        if (t === undefined) throw new Error('asked too often');
        return t();
      },
      onerror: (e) => errors.push(e.message),
    });
    await waitFor(() => client.state === 'open', 'open');
    assert.deepEqual(errors, ['no session']);
    assert.deepEqual(
      urls.map((u) => u.searchParams.has('token')),
      [false],
    );
    await reconnected(engine, client, 1);
    assert.equal(urls[1].searchParams.get('token'), 'late');
  }),
);
