// A stand-in nubo engine for the client tests: a WebSocket server on 127.0.0.1 that reads and
// writes the message format with its own code (independent of nubo.js), so that a fault in the
// library's framing cannot cancel out against the same fault here.
'use strict';

const { WebSocketServer } = require('ws');

/** Encodes one message as a Buffer. */
function frame({ cmd, method, body = '', seq = 0n, flags = 0 }) {
  const m = Buffer.from(method, 'utf8');
  const b = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  const head = Buffer.alloc(16);
  head.writeUInt32LE(m.length + b.length, 0);
  head[5] = cmd;
  head[6] = flags;
  head[7] = m.length;
  head.writeBigUInt64LE(BigInt(seq), 8);
  return Buffer.concat([head, m, b]);
}

/** Splits a byte stream of whole messages into decoded messages. */
function parseAll(bytes) {
  const out = [];
  for (let off = 0; off < bytes.length;) {
    const len = 16 + bytes.readUInt32LE(off);
    const mlen = bytes[off + 7];
    out.push({
      cmd: bytes[off + 5],
      flags: bytes[off + 6],
      seq: bytes.readBigUInt64LE(off + 8),
      method: bytes.subarray(off + 16, off + 16 + mlen).toString('utf8'),
      body: bytes.subarray(off + 16 + mlen, off + len).toString('utf8'),
      raw: bytes.subarray(off, off + len),
    });
    off += len;
  }
  return out;
}

/**
 * Starts a server. `onMessage(msg, conn)` sees every message a client sends; each WebSocket
 * message must hold whole messages, which is what the library promises. `serverOptions` go to
 * the ws server (e.g. verifyClient to refuse handshakes).
 */
async function startEngine(onMessage = () => {}, serverOptions = {}) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, ...serverOptions });
  await new Promise((resolve) => wss.once('listening', resolve));
  const engine = {
    url: `ws://127.0.0.1:${wss.address().port}/ws`,
    conns: [],
    received: [],
    wsMessages: 0,
    /** Resolves with the n-th connection (0-based) once it exists. */
    conn(n) {
      return waitFor(() => engine.conns[n]);
    },
    close() {
      for (const c of engine.conns) c.socket.terminate();
      return new Promise((resolve) => wss.close(resolve));
    },
  };
  wss.on('connection', (socket) => {
    const conn = { socket, received: [], send: (bytes) => socket.send(bytes, { binary: true }) };
    engine.conns.push(conn);
    socket.on('message', (data, isBinary) => {
      engine.wsMessages++;
      for (const msg of parseAll(Buffer.from(data))) {
        msg.binary = isBinary;
        conn.received.push(msg);
        engine.received.push(msg);
        onMessage(msg, conn);
      }
    });
  });
  return engine;
}

/** Polls `get` until it returns a truthy value (bounded: 5 s). */
async function waitFor(get, what = 'condition') {
  const deadline = Date.now() + 5000;
  for (;;) {
    const value = get();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

module.exports = { frame, parseAll, startEngine, waitFor };
