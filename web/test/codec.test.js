// Message encoding and stream framing of nubo.js, without a network.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const nubo = require('./internals.js');
const { frame } = require('./fake-engine.js');

const hex = (bytes) => Buffer.from(bytes).toString('hex');

test("encodes the engine's worked examples byte for byte", () => {
  assert.equal(
    hex(nubo.encodeMessage(nubo.Cmd.Response, '/auth', 0, 5)),
    '0600000000020005' + '0500000000000000' + hex(Buffer.from('/auth0')),
  );
  const notFound = nubo.encodeMessage(
    nubo.Cmd.Response,
    '/x',
    'method not found',
    9n,
    nubo.Flag.Error,
  );
  assert.equal(notFound.length, 34);
  assert.equal(hex(notFound.subarray(0, 16)), '1200000000020102' + '0900000000000000');
  const notify = nubo.encodeMessage(nubo.Cmd.Notify, '/notify', 'x'.repeat(597), 1n);
  assert.equal(notify.length, 620);
  assert.equal(hex(notify.subarray(0, 16)), '5c02000000030007' + '0100000000000000');
});

test('turns values into body bytes', () => {
  const view = new Uint8Array([9, 1, 2, 3, 9]);
  const cases = [
    ['text as UTF-8 without quotes', 'hé', [0x68, 0xc3, 0xa9]],
    ['integer as JSON', 1, [0x31]],
    ['object as JSON', { a: [1, 'b'] }, [...Buffer.from('{"a":[1,"b"]}')]],
    ['JSON string keeps its quotes only when wrapped', ['q'], [...Buffer.from('["q"]')]],
    ['Uint8Array raw', new Uint8Array([0, 255]), [0, 255]],
    ['ArrayBuffer raw', new Uint8Array([7, 8]).buffer, [7, 8]],
    ['view of part of a buffer', new DataView(view.buffer, 1, 3), [1, 2, 3]],
    ['Error as its message', new Error('boom'), [...Buffer.from('boom')]],
    ['undefined as nothing', undefined, []],
    ['null as nothing', null, []],
    ['empty string as nothing', '', []],
  ];
  for (const [name, value, want] of cases) {
    const msg = nubo.encodeMessage(nubo.Cmd.Request, '/m', value, 1);
    assert.deepEqual([...msg.subarray(18)], want, name);
    assert.equal(new DataView(msg.buffer).getUint32(0, true), 2 + want.length, name);
  }
  assert.throws(() => nubo.encodeMessage(nubo.Cmd.Request, '/m', () => 1, 1), TypeError);
  assert.throws(() => nubo.encodeMessage(nubo.Cmd.Request, '/m', 1n, 1), TypeError);
});

test('accepts methods of 1 to 127 bytes only, counted in UTF-8', () => {
  for (const ok of ['/', 'm'.repeat(127), 'é'.repeat(63) + 'a']) {
    assert.equal(nubo.encodeMessage(nubo.Cmd.Request, ok, '', 1)[7], Buffer.byteLength(ok));
  }
  for (const bad of ['', 'm'.repeat(128), 'é'.repeat(64)]) {
    assert.throws(() => nubo.encodeMessage(nubo.Cmd.Request, bad, '', 1), RangeError, bad);
  }
  assert.throws(() => nubo.encodeMessage(nubo.Cmd.Request, 5, '', 1), TypeError);
});

test('keeps 64-bit sequence numbers exact', () => {
  for (const seq of [0n, 1n, 2n ** 32n, 2n ** 53n + 1n, 2n ** 64n - 1n]) {
    const bytes = nubo.encodeMessage(nubo.Cmd.Notify, '/n', '', seq);
    assert.equal(Buffer.from(bytes).readBigUInt64LE(8), seq);
    assert.equal(nubo.decodeMessage(bytes).seq, seq);
  }
});

test('decodes a message and checks its method length', () => {
  const msg = nubo.decodeMessage(
    frame({ cmd: 2, flags: 3, method: '/auth', body: '{"k":1}', seq: 7n }),
  );
  assert.equal(msg.cmd, 2);
  assert.equal(msg.isError, true);
  assert.equal(msg.isAsync, true);
  assert.equal(msg.method, '/auth');
  assert.equal(msg.seq, 7n);
  assert.equal(msg.body.size, 7);
  assert.deepEqual(msg.body.json(), { k: 1 });
  assert.equal(msg.body.as('text'), '{"k":1}');
  assert.equal(nubo.decodeMessage(frame({ cmd: 3, method: 'm'.repeat(127) })).method.length, 127);

  const withMethodLen = (n) => {
    const f = frame({ cmd: 3, method: '/abc', body: 'xy' });
    f[7] = n;
    return f;
  };
  for (const bad of [0, 7, 128, 255]) {
    assert.throws(() => nubo.decodeMessage(withMethodLen(bad)), {
      code: 'protocol',
      message: `nubo: invalid method length ${bad}`,
    });
  }
  assert.equal(nubo.decodeMessage(withMethodLen(6)).method, '/abcxy');
});

test('frames a stream however it is cut', () => {
  const stream = Buffer.concat([
    frame({ cmd: 3, method: '/notify', body: 'a'.repeat(40), seq: 1n }),
    frame({ cmd: 2, method: '/auth', body: '0', seq: 5n }),
    frame({ cmd: 3, method: '/n', body: '', seq: 2n ** 64n - 1n }),
  ]);
  const want = [1n, 5n, 2n ** 64n - 1n];
  const seqs = (frames) => frames.map((f) => nubo.decodeMessage(f).seq);

  // Every pair of cut points: messages split anywhere, several per chunk.
  for (let i = 0; i <= stream.length; i++) {
    for (let j = i; j <= stream.length; j += 7) {
      const d = new nubo.Decoder();
      const frames = [stream.subarray(0, i), stream.subarray(i, j), stream.subarray(j)].flatMap(
        (chunk) => d.push(new Uint8Array(chunk)),
      );
      assert.deepEqual(seqs(frames), want, `cut at ${i}, ${j}`);
      assert.equal(d.buffered, 0);
    }
  }
  const d = new nubo.Decoder();
  const frames = [];
  for (const byte of stream) frames.push(...d.push(new Uint8Array([byte])));
  assert.deepEqual(seqs(frames), want, 'one byte at a time');
  assert.deepEqual(
    frames.map((f) => Buffer.from(f)),
    [stream.subarray(0, 63), stream.subarray(63, 63 + 22), stream.subarray(63 + 22)],
  );
});

test('keeps received bodies intact while the buffer is reused', () => {
  // Sizes chosen so that the third chunk moves held bytes to the front of the buffer.
  const d = new nubo.Decoder();
  const a = frame({ cmd: 3, method: '/n', body: 'a'.repeat(1982) });
  const b = frame({ cmd: 3, method: '/n', body: 'b'.repeat(2982) });
  const got = [
    ...d.push(new Uint8Array(a.subarray(0, 10))),
    ...d.push(new Uint8Array(Buffer.concat([a.subarray(10), b.subarray(0, 1000)]))),
    ...d.push(new Uint8Array(b.subarray(1000))),
  ];
  assert.deepEqual(
    got.map((f) => Buffer.from(f)),
    [a, b],
  );
});

test('consumes an empty 16-byte message and refuses an oversized length', () => {
  const d = new nubo.Decoder();
  const empty = Buffer.alloc(16);
  const next = frame({ cmd: 3, method: '/n', body: 'ok' });
  const frames = d.push(new Uint8Array(Buffer.concat([empty, next])));
  assert.equal(frames.length, 2);
  assert.equal(frames[0].length, 16);
  assert.throws(() => nubo.decodeMessage(frames[0]), { code: 'protocol' });
  assert.equal(nubo.decodeMessage(frames[1]).body.text(), 'ok');

  const largest = Buffer.alloc(16);
  largest.writeUInt32LE(nubo.MaxBodyLen, 0);
  assert.deepEqual(new nubo.Decoder().push(new Uint8Array(largest)), []);

  const tooLarge = Buffer.alloc(16);
  tooLarge.writeUInt32LE(nubo.MaxBodyLen + 1, 0);
  assert.throws(() => new nubo.Decoder().push(new Uint8Array(tooLarge.subarray(0, 4))), {
    code: 'protocol',
    message: 'nubo: invalid body length: 67108849',
  });
});
