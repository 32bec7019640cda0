// The chat page through deploy/nginx/nubo.conf: nginx (unprivileged, its own prefix, free
// ports) ends TLS with a certificate made now and spreads the pages' WebSockets over two
// nubo-chat nodes that trust it; Chromium accepts exactly that certificate.
//   NUBO_CHAT=build/x/examples/chat/nubo-chat node --test test/nginx.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freePort, joinedPage, say, selfSigned, shown, start, trustingBrowser } = require('./support.js');

const redisPath = process.env.REDIS_SERVER || '/usr/bin/redis-server';
const nginxPath = process.env.NGINX || '/usr/sbin/nginx';
const config = path.join(__dirname, '..', '..', '..', 'deploy', 'nginx', 'nubo.conf');

/** `text` with `from`, which must occur once, replaced by `to`. */
function replaceOnce(text, from, to) {
  const at = text.indexOf(from);
  assert.ok(at >= 0 && text.indexOf(from, at + 1) < 0, `once in nubo.conf: ${from}`);
  return text.slice(0, at) + to + text.slice(at + from.length);
}

test('two pages chat through nginx over TLS', { timeout: 120000 }, async (t) => {
  const binary = process.env.NUBO_CHAT;
  assert.ok(binary && fs.existsSync(binary), 'set NUBO_CHAT to the nubo-chat binary');
  const shots = process.env.NUBO_SCREENSHOT_DIR || os.tmpdir();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-chat-nginx-'));
  fs.chmodSync(dir, 0o755);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // Chromium trusts this one certificate by its public key, and nothing else.
  const pin = selfSigned(dir);

  const redisPort = await freePort();
  const redis = await start(
    [redisPath, '--port', `${redisPort}`, '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'],
    redisPort,
  );
  t.after(() => redis.stop());
  const nodePorts = [];
  const nodes = [];
  for (let i = 0; i < 2; i++) {
    const port = await freePort();
    const node = await start([binary, '--listen', `127.0.0.1:${port}`, '--broker',
      `redis://127.0.0.1:${redisPort}`, '--trusted-proxies', '127.0.0.1'], port);
    t.after(() => node.stop());
    nodes.push(node);
    nodePorts.push(port);
  }

  const port = await freePort();
  let site = fs.readFileSync(config, 'utf8');
  site = replaceOnce(site, 'listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`);
  site = replaceOnce(site, 'listen [::]:443 ssl;\n', '');
  site = replaceOnce(site, 'listen 80;', `listen 127.0.0.1:${await freePort()};`);
  site = replaceOnce(site, 'listen [::]:80;\n', '');
  site = replaceOnce(site, 'server 127.0.0.1:8081;', `server 127.0.0.1:${nodePorts[0]};`);
  site = replaceOnce(site, 'server 127.0.0.1:8082;', `server 127.0.0.1:${nodePorts[1]};`);
  site = replaceOnce(site, '/etc/nginx/tls/chat.example.com.crt', `${dir}/tls.crt`);
  site = replaceOnce(site, '/etc/nginx/tls/chat.example.com.key', `${dir}/tls.key`);
  fs.writeFileSync(`${dir}/nubo.conf`, site);
  fs.mkdirSync(`${dir}/tmp`);
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((k) => `  ${k}_temp_path ${dir}/tmp/${k};\n`).join('');
  fs.writeFileSync(`${dir}/nginx.conf`, `worker_processes 1;\npid ${dir}/nginx.pid;\n` +
    `lock_file ${dir}/nginx.lock;\nerror_log ${dir}/error.log info;\n` +
    `events { worker_connections 256; }\nhttp {\n  access_log ${dir}/access.log;\n${temp}` +
    `  include ${dir}/nubo.conf;\n}\n`);
  // As root, nginx runs as nobody, owning its folder.
  const asUser = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
  if (process.getuid() === 0) {
    for (const f of [dir, ...fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f))]) {
      fs.chownSync(f, 65534, 65534);
    }
  }
  const nginx = await start([nginxPath, '-p', `${dir}/`, '-c', `${dir}/nginx.conf`, '-e',
    `${dir}/error.log`, '-g', 'daemon off;'], port, asUser);
  t.after(() => nginx.stop());

  const browser = await trustingBrowser(t, pin, 'nginx');
  const errors = [];
  const pages = [];
  for (let i = 0; i < 2; i++) {
    pages.push(await joinedPage(browser, `https://localhost:${port}/`, 'lobby', errors));
  }
  const [alice, bob] = pages;
  const logs = () => nodes.map((n) => n.output()).join('\n') +
    fs.readFileSync(`${dir}/error.log`, 'utf8');

  try {
    // least_conn gave each page's WebSocket its own node: a message crosses them via Redis.
    assert.equal(nodes.filter((n) => /Connected/.test(n.output())).length, 2, logs());
    let carried = false;
    for (let i = 0; i < 40 && !carried; i++) {
      await say(alice, `probe ${i}`);
      carried = await shown(bob, `probe ${i}`)
        .waitFor({ timeout: 250 })
        .then(() => true, () => false);
    }
    assert.ok(carried, `no message crossed the nodes:\n${logs()}`);
    await say(bob, 'hi through nginx');
    await shown(alice, 'hi through nginx').waitFor({ timeout: 5000 });
    // The member's name is the browser's address as nginx saw it, forwarded to the node.
    assert.match(await shown(alice, 'hi through nginx').innerText(),
      /^#lobby 127\.0\.0\.1:\d+: hi through nginx/);
    assert.deepEqual(errors, []);
  } finally {
    await alice.screenshot({ path: path.join(shots, 'chat-nginx-e2e.png') });
  }
});
