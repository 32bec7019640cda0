// The chat page served by nubo-chat itself over TLS (--tls-cert, --tls-key) with a certificate
// made now: the page loads over https:// and its WebSocket is wss:// on the same port, and
// Chromium accepts exactly that certificate.
//   NUBO_CHAT=build/x/examples/chat/nubo-chat node --test test/tls.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { freePort, say, shown, start } = require('./support.js');

const chromiumPath = process.env.NUBO_CHROMIUM || '/usr/bin/chromium';
const opensslPath = process.env.OPENSSL || '/usr/bin/openssl';

test('two pages chat over wss:// on the node itself', { timeout: 120000 }, async (t) => {
  const binary = process.env.NUBO_CHAT;
  assert.ok(binary && fs.existsSync(binary), 'set NUBO_CHAT to the nubo-chat binary');
  const shots = process.env.NUBO_SCREENSHOT_DIR || os.tmpdir();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-chat-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  execFileSync(opensslPath, ['req', '-x509', '-newkey', 'ec', '-pkeyopt',
    'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1', '-subj', '/CN=localhost', '-addext',
    'subjectAltName=DNS:localhost', '-keyout', `${dir}/tls.key`, '-out', `${dir}/tls.crt`],
  { stdio: 'ignore' });
  // Chromium trusts this one certificate by its public key, and nothing else.
  const spki = new crypto.X509Certificate(fs.readFileSync(`${dir}/tls.crt`)).publicKey
    .export({ type: 'spki', format: 'der' });
  const pin = crypto.createHash('sha256').update(spki).digest('base64');

  const port = await freePort();
  const node = await start([binary, '--listen', `127.0.0.1:${port}`, '--tls-cert',
    `${dir}/tls.crt`, '--tls-key', `${dir}/tls.key`], port);
  t.after(() => node.stop());

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-chat-tls-profile-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      `--ignore-certificate-errors-spki-list=${pin}`],
    viewport: { width: 900, height: 600 },
  });
  t.after(async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });
  const errors = [];
  const sockets = [];
  const pages = [];
  for (let i = 0; i < 2; i++) {
    const page = await browser.newPage();
    page.on('pageerror', (err) => errors.push(err.message));
    page.on('websocket', (ws) => sockets.push(ws.url()));
    await page.goto(`https://localhost:${port}/`);
    await page.locator('#state', { hasText: 'open' }).waitFor({ timeout: 10000 });
    await page.fill('#room', 'lobby');
    await page.click('#join');
    await page.locator('#rooms', { hasText: 'lobby' }).waitFor({ timeout: 10000 });
    pages.push(page);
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
