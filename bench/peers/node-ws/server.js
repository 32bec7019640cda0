'use strict';
// The demonstration server written as a Node.js developer would, on ws: pages from the working
// directory, the engine's binary messages over "/ws", "/auth", a subscriber list and a broadcaster
// of "/notify" once a second. The benchmarks measure nubo against it.

const fs = require('fs');
const http = require('http');
const path = require('path');
const { WebSocketServer, WebSocket } = require('ws');

const PORT = Number(process.env.PORT) || 8888;
const HOST = '127.0.0.1';
const ACCESS_KEY = process.env.NUBO_ACCESS_KEY || 'qzj';

const HEAD_LEN = 16;
const MAX_BODY_LEN = 67108848;
const MAX_METHOD_LEN = 127;
const CMD_REQUEST = 1;
const CMD_RESPONSE = 2;
const CMD_NOTIFY = 3;
const FLAG_ERROR = 1;
const FLAG_ASYNC = 2;
// A subscriber with this much unsent data misses a cycle instead of queuing more.
const MAX_BUFFERED = 1 << 20;

const NOTIFY_TEXT =
  'NewMessage'.repeat(7) +
  'RPCServer'.repeat(5) +
  ('NewMessage'.repeat(6) + 'NewMes').repeat(7) +
  ',this is end of Data';

// message builds one engine message: 16-byte header, method, body.
function message(cmd, flags, seqBytes, method, body) {
  const methodLen = Buffer.byteLength(method);
  const buf = Buffer.allocUnsafe(HEAD_LEN + methodLen + body.length);
  buf.writeUInt32LE(methodLen + body.length, 0);
  buf[4] = 0;
  buf[5] = cmd;
  buf[6] = flags;
  buf[7] = methodLen;
  seqBytes.copy(buf, 8);
  buf.write(method, HEAD_LEN, 'latin1');
  body.copy(buf, HEAD_LEN + methodLen);
  return buf;
}

function seqToBytes(seq) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(seq));
  return b;
}

const subscribers = [];
const routes = new Map();

class Session {
  constructor(ws, remote) {
    this.ws = ws;
    this.remote = remote;
    this.pending = null;
  }

  // onData cuts engine messages out of the byte stream; WebSocket message boundaries don't matter.
  onData(data) {
    const buf = this.pending ? Buffer.concat([this.pending, data]) : data;
    let off = 0;
    while (buf.length - off >= HEAD_LEN) {
      const bodyLen = buf.readUInt32LE(off);
      if (bodyLen > MAX_BODY_LEN) {
        console.log(`invalid body length: ${bodyLen} from ${this.remote}`);
        this.ws.terminate();
        return;
      }
      if (buf.length - off < HEAD_LEN + bodyLen) break;
      this.dispatch(buf.subarray(off, off + HEAD_LEN + bodyLen));
      off += HEAD_LEN + bodyLen;
    }
    this.pending = off < buf.length ? buf.subarray(off) : null;
  }

  dispatch(msg) {
    const cmd = msg[5];
    const methodLen = msg[7];
    if (methodLen < 1 || methodLen > MAX_METHOD_LEN || HEAD_LEN + methodLen > msg.length) {
      console.log(`dropped a message with method length ${methodLen} from ${this.remote}`);
      return;
    }
    if (cmd === CMD_RESPONSE) return;
    if (cmd !== CMD_REQUEST && cmd !== CMD_NOTIFY) {
      console.log(`dropped a message with command ${cmd} from ${this.remote}`);
      return;
    }
    const method = msg.toString('latin1', HEAD_LEN, HEAD_LEN + methodLen);
    const route = routes.get(method);
    if (!route) {
      if (cmd === CMD_REQUEST) this.reply(msg, Buffer.from('method not found'), true);
      return;
    }
    route(this, msg, msg.subarray(HEAD_LEN + methodLen));
  }

  // reply answers a request with the request's method, sequence number and async flag.
  reply(request, body, isError) {
    if (request[5] !== CMD_REQUEST) return;
    const method = request.toString('latin1', HEAD_LEN, HEAD_LEN + request[7]);
    const flags = (isError ? FLAG_ERROR : 0) | (request[6] & FLAG_ASYNC);
    this.ws.send(message(CMD_RESPONSE, flags, request.subarray(8, 16), method, body));
  }

  push(msg) {
    if (this.ws.readyState !== WebSocket.OPEN || this.ws.bufferedAmount > MAX_BUFFERED) return;
    this.ws.send(msg);
  }
}

routes.set('/auth', (session, msg, body) => {
  const key = body.toString();
  if (msg[6] & FLAG_ERROR || key === '' || key !== ACCESS_KEY) {
    session.reply(msg, Buffer.from('1'), false);
    return;
  }
  subscribers.push(session);
  session.reply(msg, Buffer.from('0'), false);
});

function unsubscribe(session) {
  for (let i = subscribers.indexOf(session); i !== -1; i = subscribers.indexOf(session)) {
    subscribers[i] = subscribers[subscribers.length - 1];
    subscribers.pop();
  }
}

function timestamp() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

let notifySeq = 0;
const notifyBody = Buffer.from(NOTIFY_TEXT);

function broadcast() {
  const snapshot = subscribers.slice();
  if (snapshot.length > 0) {
    console.error(`${timestamp()} ${snapshot.length}  clients listen Broad casting...`);
    const msg = message(CMD_NOTIFY, 0, seqToBytes(++notifySeq), '/notify', notifyBody);
    for (const session of snapshot) session.push(msg);
  }
  setTimeout(broadcast, 1000);
}

const files = { '/': 'test_nubo.html', '/nubo.js': 'nubo.js' };
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

function notFound(res) {
  res.writeHead(404, {
    'Content-Type': 'text/plain; charset=utf-8',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end('404 page not found\n');
}

const server = http.createServer((req, res) => {
  console.log(`url: ${req.url}`);
  const file = files[new URL(req.url, 'http://localhost').pathname];
  if (!file) return notFound(res);
  fs.readFile(path.join(process.cwd(), file), (err, data) => {
    if (err) return notFound(res);
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(data);
  });
});

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 64 << 20 });

function sameOrigin(req) {
  const origin = req.headers.origin;
  if (origin === undefined) return true;
  try {
    return new URL(origin).host.toLowerCase() === String(req.headers.host).toLowerCase();
  } catch {
    return false;
  }
}

server.on('upgrade', (req, socket, head) => {
  if (new URL(req.url, 'http://localhost').pathname !== '/ws') {
    socket.destroy();
    return;
  }
  if (!sameOrigin(req)) {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n' +
      'Sec-Websocket-Version: 13\r\nContent-Length: 10\r\n\r\nForbidden\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});

wss.on('connection', (ws, req) => {
  const session = new Session(ws, `${req.socket.remoteAddress}:${req.socket.remotePort}`);
  ws.on('message', (data) => session.onData(data));
  ws.on('close', () => unsubscribe(session));
  ws.on('error', () => ws.terminate());
});

server.on('error', (err) => {
  console.log(`ListenAndServe:  ${err.message}`);
  process.exit(2);
});

server.listen(PORT, HOST, () => {
  console.log(`listening on ${HOST}:${PORT}`);
  broadcast();
});
