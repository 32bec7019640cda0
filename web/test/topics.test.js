// client.subscribe against a fake engine that keeps a topic's stream as the server does: a
// history with offsets and an epoch, positioned joins answered with a state notify and a replay.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const nubo = require('../nubo.js');
const { frame, startEngine, waitFor } = require('./fake-engine.js');

const Response = 2,
  Notify = 3,
  Positioned = 4,
  Fresh = 0,
  Recovered = 1,
  NotRecovered = 2;
const fast = { WebSocket, minDelay: 10, maxDelay: 40, factor: 2, jitter: 0.5 };

/** The envelope prefix: topic length, topic, epoch length, epoch; then the body. */
function envelope(topic, epoch, body) {
  const t = Buffer.from(topic);
  const e = Buffer.from(epoch);
  return Buffer.concat([Buffer.from([t.length]), t, Buffer.from([e.length]), e, body]);
}

function publication(topic, epoch, offset, text, method = '/message') {
  const body = envelope(topic, epoch, Buffer.from(text));
  return frame({ cmd: Notify, method, body, seq: offset, flags: Positioned });
}

function stateNotify(topic, epoch, offset, status, missed) {
  const tail = Buffer.alloc(9);
  tail[0] = status;
  tail.writeBigUInt64LE(BigInt(missed), 1);
  const body = envelope(topic, epoch, tail);
  return frame({ cmd: Notify, method: '/nubo.topic', body, seq: offset, flags: Positioned });
}

/**
 * One topic's stream: `publish` numbers a message and sends it to the members (unless
 * `lose` says this member misses it); `/subscribe` joins with or without a position and is
 * answered as the server answers; `/leave` ends membership. `keep` bounds the history.
 */
async function streamEngine({ topic = 'lobby', keep = 100 } = {}) {
  const stream = { epoch: 'e1', top: 0, history: [], members: new Set(), joins: [], leaves: [] };
  const engine = await startEngine((msg, conn) => {
    let answer = stream.answers?.[msg.method] ?? '{}';
    if (msg.method === '/subscribe') {
      const req = JSON.parse(msg.body);
      stream.joins.push(req);
      if (stream.refuse?.(req)) {
        conn.send(frame({ cmd: Response, method: msg.method, body: 'no', seq: msg.seq, flags: 1 }));
        return;
      }
      const out = [];
      let status = Fresh;
      let at = stream.top;
      let missed = 0;
      if (req.epoch !== undefined) {
        const first = stream.history.length ? stream.history[0].offset : stream.top + 1;
        status = NotRecovered;
        if (req.epoch === stream.epoch && req.offset <= stream.top && req.offset + 1 >= first) {
          status = Recovered;
          at = req.offset;
          const replay = stream.history.filter((m) => m.offset > req.offset);
          missed = replay.length;
          for (const m of replay) out.push(publication(topic, stream.epoch, m.offset, m.text));
        }
      }
      conn.send(Buffer.concat([stateNotify(topic, stream.epoch, at, status, missed), ...out]));
      stream.members.add(conn);
      stream.onJoin?.(req);
    } else if (msg.method === '/leave') {
      stream.leaves.push(msg.body);
      stream.members.delete(conn);
    }
    conn.send(frame({ cmd: Response, method: msg.method, body: answer, seq: msg.seq }));
  });
  stream.engine = engine;
  stream.publish = (text, lose = () => false) => {
    const offset = ++stream.top;
    stream.history.push({ offset, text });
    if (stream.history.length > keep) stream.history.shift();
    for (const conn of stream.members) {
      if (conn.socket.readyState !== WebSocket.OPEN) {
        stream.members.delete(conn);
      } else if (!lose(conn)) {
        conn.send(publication(topic, stream.epoch, offset, text));
      }
    }
    return offset;
  };
  return stream;
}

/** A client subscribed to the stream's topic that records publications and recovery events. */
async function subscriber(stream, options, clients) {
  const client = nubo.connect(stream.engine.url, fast);
  clients.push(client);
  const got = [];
  const events = [];
  const errors = [];
  client.addEventListener('recovery', (ev) => events.push(ev.detail));
  client.addEventListener('error', (ev) => errors.push(ev.detail.error));
  const first = await client.subscribe(
    'lobby',
    (body, p) => got.push({ text: body.text(), ...p }),
    options,
  );
  const texts = () => got.map((g) => g.text);
  return { client, got, texts, events, errors, first };
}

async function withStream(options, fn) {
  const stream = await streamEngine(options);
  const clients = [];
  try {
    await fn(stream, (opts) => subscriber(stream, opts, clients));
  } finally {
    for (const c of clients) c.close();
    await stream.engine.close();
  }
}

test('a subscription reads the envelope and delivers in order; duplicates are dropped', () =>
  withStream({}, async (stream, subscribe) => {
    stream.publish('before');
    const s = await subscribe();
    assert.deepEqual(stream.joins, [{ room: 'lobby' }]);
    assert.deepEqual(s.first, {
      topic: 'lobby',
      status: 'fresh',
      recovered: false,
      missed: 0,
      offset: 1,
      epoch: 'e1',
    });
    stream.publish('one');
    stream.publish('two');
    await waitFor(() => s.got.length === 2);
    assert.deepEqual(s.got[0], {
      text: 'one',
      topic: 'lobby',
      offset: 2,
      epoch: 'e1',
      method: '/message',
    });
    // The same offsets again (a replay overlapping what came live): nothing new.
    const conn = await stream.engine.conn(0);
    conn.send(
      Buffer.concat([publication('lobby', 'e1', 2, 'one'), publication('lobby', 'e1', 3, 'two')]),
    );
    stream.publish('three');
    await waitFor(() => s.got.length === 3);
    await new Promise((r) => setTimeout(r, 30));
    assert.deepEqual(s.texts(), ['one', 'two', 'three']);
    assert.deepEqual(s.client.position('lobby'), { offset: 4, epoch: 'e1' });
    assert.equal(stream.joins.length, 1, 'no rejoin without a gap');
    assert.deepEqual(s.errors, []);
  }));

test('a positioned message of a topic not subscribed reaches on() without its envelope; a bad envelope is an error', () =>
  withStream({}, async (stream, subscribe) => {
    const s = await subscribe();
    const other = [];
    s.client.on('/message', (body, seq) => other.push([body.text(), seq]));
    const conn = await stream.engine.conn(0);
    conn.send(publication('elsewhere', 'x', 7, 'hello'));
    // Topic length 9 with only 3 bytes after it.
    conn.send(
      frame({
        cmd: Notify,
        method: '/message',
        body: Buffer.from([9, 1, 2, 3]),
        flags: Positioned,
      }),
    );
    await waitFor(() => other.length === 1 && s.errors.length === 1);
    assert.deepEqual(other, [['hello', 7]]);
    assert.equal(s.errors[0].code, 'protocol');
    assert.deepEqual(s.got, []);
  }));

test('a gap seen live rejoins from the last offset and the replay fills it', () =>
  withStream({}, async (stream, subscribe) => {
    const s = await subscribe();
    stream.publish('a');
    await waitFor(() => s.got.length === 1);
    stream.publish('b', () => true); // lost on the way
    stream.publish('c', () => true);
    stream.publish('d');
    await waitFor(() => s.got.length === 4);
    assert.deepEqual(s.texts(), ['a', 'b', 'c', 'd']);
    assert.deepEqual(stream.joins[1], { room: 'lobby', offset: 1, epoch: 'e1' });
    assert.equal(stream.joins.length, 2);
    const last = s.events.at(-1);
    assert.deepEqual([last.status, last.recovered, last.missed], ['recovered', true, 3]);
    stream.publish('e');
    await waitFor(() => s.got.length === 5);
    assert.deepEqual(
      s.got.map((g) => g.offset),
      [1, 2, 3, 4, 5],
    );
  }));

test('a gap the history cannot cover is "not recovered", said once, then live again', () =>
  withStream({ keep: 2 }, async (stream, subscribe) => {
    const s = await subscribe();
    stream.publish('a');
    await waitFor(() => s.got.length === 1);
    for (const t of ['b', 'c', 'd']) stream.publish(t, () => true);
    stream.publish('e');
    await waitFor(() => s.events.length === 2);
    assert.deepEqual(s.events[1], {
      topic: 'lobby',
      status: 'not recovered',
      recovered: false,
      missed: 0,
      offset: 5,
      epoch: 'e1',
    });
    stream.publish('f');
    await waitFor(() => s.got.length === 2);
    await new Promise((r) => setTimeout(r, 30));
    assert.deepEqual(s.texts(), ['a', 'f']);
    assert.equal(s.events.length, 2);
  }));

test('after a reconnect it rejoins with its position by itself; unsubscribe leaves', () =>
  withStream({}, async (stream, subscribe) => {
    const s = await subscribe();
    stream.publish('a');
    await waitFor(() => s.got.length === 1);
    (await stream.engine.conn(0)).socket.terminate();
    await waitFor(() => s.client.state !== 'open');
    for (const t of ['b', 'c', 'd']) stream.publish(t);
    await waitFor(() => s.got.length === 4);
    assert.deepEqual(s.texts(), ['a', 'b', 'c', 'd']);
    assert.deepEqual(stream.joins[1], { room: 'lobby', offset: 1, epoch: 'e1' });
    assert.equal(stream.engine.conns[1].received[0].method, '/subscribe');
    assert.deepEqual(
      s.events.map((e) => [e.status, e.missed]),
      [
        ['fresh', 0],
        ['recovered', 3],
      ],
    );
    await s.client.unsubscribe('lobby');
    assert.deepEqual(stream.leaves, ['lobby']);
    stream.publish('e');
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(s.got.length, 4);
    assert.equal(s.client.position('lobby'), undefined);
  }));

test('history: the first join also delivers the last publications, none twice', () =>
  withStream({}, async (stream, subscribe) => {
    for (let i = 1; i <= 5; i++) stream.publish(`m${i}`);
    // A publication right after the first join, before the second one is answered.
    stream.onJoin = (req) => req.epoch === undefined && stream.publish('m6');
    const s = await subscribe({ history: 2 });
    await waitFor(() => s.got.length === 3);
    stream.publish('m7');
    await waitFor(() => s.got.length === 4);
    assert.deepEqual(s.texts(), ['m4', 'm5', 'm6', 'm7']);
    assert.deepEqual(stream.joins.slice(0, 2), [
      { room: 'lobby' },
      { room: 'lobby', offset: 3, epoch: 'e1' },
    ]);
    assert.deepEqual([s.first.status, s.first.missed, s.first.offset], ['fresh', 3, 3]);
    assert.equal(s.events.length, 1);
  }));

test('a backfill whose join fails is given up; publications go on from the first join', () =>
  withStream({}, async (stream, subscribe) => {
    for (let i = 1; i <= 5; i++) stream.publish(`m${i}`);
    stream.onJoin = (req) => req.epoch === undefined && stream.publish('m6');
    stream.refuse = (req) => req.offset === 3;
    const s = await subscribe({ history: 2 });
    assert.deepEqual([s.first.status, s.first.offset], ['fresh', 5]);
    await waitFor(() => s.errors.length === 1);
    assert.equal(s.errors[0].message, 'no');
    stream.publish('m7');
    await waitFor(() => s.got.length === 2);
    assert.deepEqual(s.texts(), ['m6', 'm7']);
    assert.deepEqual(stream.joins.at(-1), { room: 'lobby', offset: 5, epoch: 'e1' });
  }));

test('an error answer to the first join rejects subscribe and drops the subscription', async () => {
  const engine = await startEngine((msg, conn) =>
    conn.send(
      frame({ cmd: Response, method: msg.method, body: 'unknown room', seq: msg.seq, flags: 1 }),
    ),
  );
  const client = nubo.connect(engine.url, fast);
  try {
    await assert.rejects(
      client.subscribe('lobby', () => {}),
      { code: 'remote', message: 'unknown room' },
    );
    assert.equal(client.position('lobby'), undefined);
    await assert.rejects(
      client.subscribe('lobby', () => {}),
      { message: 'unknown room' },
    );
  } finally {
    client.close();
    await engine.close();
  }
});

test('a new epoch from the server is "not recovered", and its offsets are taken from there', () =>
  withStream({}, async (stream, subscribe) => {
    const s = await subscribe();
    stream.publish('a');
    stream.publish('b');
    await waitFor(() => s.got.length === 2);
    // The broker lost the stream: a new epoch, offsets from 1 again.
    stream.epoch = 'e2';
    stream.top = 0;
    stream.history = [];
    const conn = await stream.engine.conn(0);
    conn.send(stateNotify('lobby', 'e2', 0, NotRecovered, 0));
    stream.publish('c');
    await waitFor(() => s.got.length === 3);
    assert.deepEqual(s.events.at(-1), {
      topic: 'lobby',
      status: 'not recovered',
      recovered: false,
      missed: 0,
      offset: 0,
      epoch: 'e2',
    });
    assert.deepEqual(s.got[2], {
      text: 'c',
      topic: 'lobby',
      offset: 1,
      epoch: 'e2',
      method: '/message',
    });
    assert.equal(stream.joins.length, 1);
  }));

/** A presence notify: topic, kind (1 joined, 0 left, 2 stale), id (each after its length), info. */
function presenceEvent(topic, kind, id, info) {
  const t = Buffer.from(topic);
  const i = Buffer.from(id);
  const body = Buffer.concat([
    Buffer.from([t.length]),
    t,
    Buffer.from([kind, i.length]),
    i,
    Buffer.from(info),
  ]);
  return frame({ cmd: Notify, method: '/nubo.presence', body, seq: 1 });
}

test('presence: the join asks for events, each an onPresence call and a presence event; presence() answers; a bad event is an error', () =>
  withStream({}, async (stream, subscribe) => {
    const heard = [];
    const s = await subscribe({ presence: true, onPresence: (d) => heard.push(['option', d]) });
    s.client.addEventListener('presence', (ev) => heard.push(['event', ev.detail]));
    assert.deepEqual(stream.joins, [{ room: 'lobby', presence: true }]);
    const conn = await stream.engine.conn(0);
    conn.send(
      Buffer.concat([
        presenceEvent('lobby', 1, 'n1.1', 'ann'),
        presenceEvent('lobby', 0, 'n1.1', 'ann'),
        presenceEvent('lobby', 2, '', ''),
        presenceEvent('elsewhere', 1, 'n2.7', 'zoë'),
        // A kind that is neither, then an id past the end.
        Buffer.from(
          frame({
            cmd: Notify,
            method: '/nubo.presence',
            body: Buffer.from([1, 0x6c, 3, 1, 0x61]),
            seq: 1,
          }),
        ),
        Buffer.from(
          frame({
            cmd: Notify,
            method: '/nubo.presence',
            body: Buffer.from([1, 0x6c, 1, 9, 0x61]),
            seq: 1,
          }),
        ),
      ]),
    );
    await waitFor(() => s.errors.length === 2);
    const ann = { id: 'n1.1', info: 'ann' };
    assert.deepEqual(heard, [
      ['option', { topic: 'lobby', kind: 'join', member: ann }],
      ['event', { topic: 'lobby', kind: 'join', member: ann }],
      ['option', { topic: 'lobby', kind: 'leave', member: ann }],
      ['event', { topic: 'lobby', kind: 'leave', member: ann }],
      ['option', { topic: 'lobby', kind: 'stale' }],
      ['event', { topic: 'lobby', kind: 'stale' }],
      // Another topic's reaches the event only: no subscription of its own to call.
      ['event', { topic: 'elsewhere', kind: 'join', member: { id: 'n2.7', info: 'zoë' } }],
    ]);
    assert.ok(
      s.errors.every((e) => e.code === 'protocol'),
      String(s.errors),
    );

    const who = { count: 2, members: [ann, { id: 'n2.7', info: 'zoë' }], local: false };
    stream.answers = {
      '/presence': JSON.stringify(who),
      '/who': JSON.stringify({ ...who, local: true }),
    };
    assert.deepEqual(await s.client.presence('lobby'), who);
    assert.deepEqual(await s.client.presence('lobby', '/who'), { ...who, local: true });
    // A rejoin after a reconnect asks for presence again.
    conn.socket.terminate();
    await waitFor(() => stream.joins.length === 2);
    assert.equal(stream.joins[1].presence, true);
  }));
