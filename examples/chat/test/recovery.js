// The chat page with a history: a member sees the room's last messages on joining, and while
// the node its page is on is stopped and started again, nothing said meanwhile is lost.
// Two nubo-chat nodes share a real redis-server; messages come through the other node's
// publish API every 40 ms throughout.
//   NUBO_CHAT=build/x/examples/chat/nubo-chat node --test test/recovery.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { freePort, shown, start } = require('./support.js');

const chromiumPath = process.env.NUBO_CHROMIUM || '/usr/bin/chromium';
const redisPath = process.env.REDIS_SERVER || '/usr/bin/redis-server';

test('the page loses no message across a restart of its node', { timeout: 120000 }, async (t) => {
  const binary = process.env.NUBO_CHAT;
  assert.ok(binary && fs.existsSync(binary), 'set NUBO_CHAT to the nubo-chat binary');
  const shots = process.env.NUBO_SCREENSHOT_DIR || os.tmpdir();

  const redisPort = await freePort();
  const redis = await start(
    [redisPath, '--port', `${redisPort}`, '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'],
    redisPort,
  );
  t.after(() => redis.stop());
  const apiPort = await freePort();
  const apiKey = 'recovery service key';
  const env = { ...process.env, NUBO_API_KEY: apiKey };
  const node = (port, extra = []) =>
    start(
      [binary, '--listen', `localhost:${port}`, '--broker', `redis://127.0.0.1:${redisPort}`,
        '--history-size', '200', ...extra],
      port,
      { env },
    );
  const publisher = await node(await freePort(), ['--api', `127.0.0.1:${apiPort}`]);
  t.after(() => publisher.stop());
  const pagePort = await freePort();
  let pageNode = await node(pagePort);
  t.after(() => pageNode.stop());

  const publish = async (text) => {
    const res = await fetch(`http://127.0.0.1:${apiPort}/publish`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${apiKey}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ topic: 'lobby', data: { text, from: 'feed' } }),
    });
    assert.equal(res.status, 200, await res.text());
  };
  // Said before the member comes: the page shows these on joining.
  for (let i = 1; i <= 3; i++) await publish(`earlier ${i}`);

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-chat-recovery-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 900, height: 900 },
  });
  t.after(async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });
  const errors = [];
  const page = await browser.newPage();
  page.on('pageerror', (err) => errors.push(err.message));
  const states = [];
  await page.exposeFunction('noteState', (s) => states.push(s));
  await page.goto(`http://localhost:${pagePort}/`);
  await page.evaluate(() =>
    new MutationObserver(() => window.noteState(document.getElementById('state').textContent))
      .observe(document.getElementById('state'), { childList: true, characterData: true, subtree: true }));
  await page.locator('#state', { hasText: 'open' }).waitFor({ timeout: 10000 });
  await page.fill('#room', 'lobby');
  await page.click('#join');
  await page.locator('#rooms', { hasText: 'lobby' }).waitFor({ timeout: 10000 });

  try {
    for (let i = 1; i <= 3; i++) await shown(page, `earlier ${i}`).waitFor({ timeout: 5000 });

    // A feed every 40 ms; the page's node goes down after a second and is back a second later.
    const total = 75;
    const feed = (async () => {
      for (let i = 1; i <= total; i++) {
        await publish(`live ${i}`);
        await new Promise((r) => setTimeout(r, 40));
      }
    })();
    await new Promise((r) => setTimeout(r, 1000));
    await pageNode.stop();
    await new Promise((r) => setTimeout(r, 1000));
    pageNode = await node(pagePort);
    await feed;

    await shown(page, `live ${total}`).waitFor({ timeout: 20000 });
    const texts = await page.locator('#log li .text').allInnerTexts();
    const want = [1, 2, 3].map((i) => `earlier ${i}`);
    for (let i = 1; i <= total; i++) want.push(`live ${i}`);
    assert.deepEqual(texts, want, 'every message once, in order');
    assert.ok(states.includes('reconnecting'), `the page reconnected: ${states.join(', ')}`);
    assert.equal(await page.locator('#log .error').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await page.screenshot({ path: path.join(shots, 'chat-recovery.png'), fullPage: true });
  }
});
