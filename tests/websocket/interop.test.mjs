// Interoperability of the WebSocket transport with an independent client, the npm "ws"
// package, against the echo test server (path in NUBO_ECHO_SERVER).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import WebSocket from 'ws';

let server;
let port;
let output = '';

before(async () => {
  server = spawn(process.env.NUBO_ECHO_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  server.stdout.setEncoding('utf8');
  port = await new Promise((resolve, reject) => {
    server.stdout.on('data', (d) => {
      output += d;
      const m = output.match(/port (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', (code) => reject(new Error(`echo server exited with ${code}`)));
  });
});

after(() => server.stdin.end());

async function open(options) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, options);
  ws.binaryType = 'nodebuffer';
  await once(ws, 'open');
  return ws;
}

function nextMessage(ws) {
  return new Promise((resolve) => ws.once('message', (data, isBinary) => resolve({ data, isBinary })));
}

async function until(check, what) {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(check(), `${what}; server output:\n${output}`);
}

test('binary and text messages reach the engine as bytes', async () => {
  const ws = await open();
  const binary = Buffer.from([0, 1, 2, 253, 254, 255]);
  ws.send(binary);
  let m = await nextMessage(ws);
  assert.ok(m.isBinary);
  assert.deepEqual(m.data, binary);

  ws.send('h\u00e9llo, text');
  m = await nextMessage(ws);
  assert.ok(m.isBinary, 'the engine writes binary messages only');
  assert.equal(m.data.toString('utf8'), 'h\u00e9llo, text');

  const big = Buffer.alloc(300000);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 0xff;
  ws.send(big);
  m = await nextMessage(ws);
  assert.deepEqual(m.data, big);
  ws.close(1000);
  const [code] = await once(ws, 'close');
  assert.equal(code, 1000);
});

test('fragmented messages are joined', async () => {
  const ws = await open();
  ws.send('frag', { fin: false });
  ws.send('ment', { fin: false });
  ws.send('ed', { fin: true });
  let m = await nextMessage(ws);
  assert.equal(m.data.toString(), 'fragmented');

  ws.send(Buffer.from([1, 2]), { binary: true, fin: false });
  ws.send(Buffer.from([3]), { binary: true, fin: true });
  m = await nextMessage(ws);
  assert.deepEqual(m.data, Buffer.from([1, 2, 3]));
  ws.terminate();
});

test('a ping is answered with a pong carrying the same payload', async () => {
  const ws = await open();
  ws.ping(Buffer.from('are you there?'));
  const [payload] = await once(ws, 'pong');
  assert.equal(payload.toString(), 'are you there?');
  ws.terminate();
});

test('a normal close is echoed and ends the engine read with close 1000', async () => {
  const ws = await open();
  ws.send('last words');
  await nextMessage(ws);
  ws.close(1000, 'done');
  const [code, reason] = await once(ws, 'close');
  assert.equal(code, 1000);
  assert.equal(reason.toString(), '', 'the answer carries the code and no reason');
  await until(
    () => output.includes('ended: websocket: close 1000 (normal): done\n'),
    'the engine saw the close error'
  );
});

test('an upgrade from a foreign origin is refused with 403', async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { origin: 'http://elsewhere.example' });
  const [req, res] = await once(ws, 'unexpected-response');
  assert.equal(res.statusCode, 403);
  assert.equal(res.headers['sec-websocket-version'], '13');
  let body = '';
  res.setEncoding('utf8');
  for await (const chunk of res) body += chunk;
  assert.equal(body, 'Forbidden\n');
  req.destroy();
});
