// The chat page served by nubo-chat itself over TLS (--tls-cert, --tls-key) with a certificate
// made now: the page loads over https:// and its WebSocket is wss:// on the same port, and
// Chromium accepts exactly that certificate.
//   NUBO_CHAT=build/x/examples/chat/nubo-chat node --test test/tls.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freePort, joinedPage, say, selfSigned, shown, start, trustingBrowser } = require('./support.js');

test('two pages chat over wss:// on the node itself', { timeout: 120000 }, async (t) => {
  const binary = process.env.NUBO_CHAT;
  assert.ok(binary && fs.existsSync(binary), 'set NUBO_CHAT to the nubo-chat binary');
  const shots = process.env.NUBO_SCREENSHOT_DIR || os.tmpdir();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-chat-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // Chromium trusts this one certificate by its public key, and nothing else.
  const pin = selfSigned(dir);

  const port = await freePort();
  const node = await start([binary, '--listen', `127.0.0.1:${port}`, '--tls-cert',
    `${dir}/tls.crt`, '--tls-key', `${dir}/tls.key`], port);
  t.after(() => node.stop());

  const browser = await trustingBrowser(t, pin, 'tls');
  const errors = [];
  const sockets = [];
  const pages = [];
  for (let i = 0; i < 2; i++) {
    pages.push(await joinedPage(browser, `https://localhost:${port}/`, 'lobby', errors,
      (page) => page.on('websocket', (ws) => sockets.push(ws.url()))));
  }
  const [alice, bob] = pages;
  try {
    assert.deepEqual(sockets, [`wss://localhost:${port}/ws`, `wss://localhost:${port}/ws`]);
    await say(alice, 'hello over wss');
    await shown(bob, 'hello over wss').waitFor({ timeout: 5000 });
    await say(bob, 'hi back');
    await shown(alice, 'hi back').waitFor({ timeout: 5000 });
    assert.match(await shown(alice, 'hi back').innerText(), /^#lobby 127\.0\.0\.1:\d+: hi back/);
    assert.deepEqual(errors, []);
    // Nothing about TLS went wrong on the node's side either.
    assert.doesNotMatch(node.output(), /TLS handshake|plain HTTP/, node.output());
  } finally {
    await alice.screenshot({ path: path.join(shots, 'chat-tls-e2e.png') });
  }
});
