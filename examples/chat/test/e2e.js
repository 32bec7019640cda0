// The chat page end to end: a real redis-server, two nubo-chat nodes sharing it, and a page
// on each node in headless Chromium, exchanging messages as two people would.
//   NUBO_CHAT=build/x/examples/chat/nubo-chat NUBO_SCREENSHOT_DIR=build/x node --test test/e2e.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { freePort, joinedPage, say, shown, start } = require('./support.js');

const chromiumPath = process.env.NUBO_CHROMIUM || '/usr/bin/chromium';
const redisPath = process.env.REDIS_SERVER || '/usr/bin/redis-server';

test('two pages on two nodes chat through Redis', { timeout: 120000 }, async (t) => {
  const binary = process.env.NUBO_CHAT;
  assert.ok(binary && fs.existsSync(binary), 'set NUBO_CHAT to the nubo-chat binary');
  const shots = process.env.NUBO_SCREENSHOT_DIR || os.tmpdir();

  const redisPort = await freePort();
  const redis = await start(
    [redisPath, '--port', `${redisPort}`, '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'],
    redisPort,
  );
  t.after(() => redis.stop());
  // The first node also serves the publish API for other services.
  const apiPort = await freePort();
  const apiKey = 'e2e service key';
  const nodes = [];
  for (let i = 0; i < 2; i++) {
    const port = await freePort();
    const api = i === 0 ? ['--api', `127.0.0.1:${apiPort}`] : [];
    const node = await start(
      [binary, '--listen', `localhost:${port}`, '--broker', `redis://127.0.0.1:${redisPort}`, ...api],
      port,
      { env: { ...process.env, NUBO_API_KEY: apiKey } },
    );
    t.after(() => node.stop());
    nodes.push({ ...node, origin: `http://localhost:${port}` });
  }

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-chat-e2e-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 900, height: 600 },
  });
  // The profile goes once Chromium has stopped writing to it (hooks run in the order they were
  // added, so one hook does both).
  t.after(async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });
  const errors = [];
  const pages = [];
  for (const node of nodes) {
    pages.push(await joinedPage(browser, `${node.origin}/`, 'lobby', errors));
  }
  const [alice, bob] = pages;

  try {
    // The nodes subscribe to the room's channel in the background: probe until it carries.
    let carried = false;
    for (let i = 0; i < 40 && !carried; i++) {
      await say(alice, `probe ${i}`);
      carried = await shown(bob, `probe ${i}`)
        .waitFor({ timeout: 250 })
        .then(() => true, () => false);
    }
    assert.ok(carried, `no message crossed the nodes:\n${nodes.map((n) => n.output()).join('\n')}`);

    await say(alice, 'hello from node one');
    await shown(bob, 'hello from node one').waitFor({ timeout: 5000 });
    await say(bob, 'hi from node two <b>not bold</b>');
    await shown(alice, 'hi from node two <b>not bold</b>').waitFor({ timeout: 5000 });
    // Each message once on each page, with the room and the sender's address.
    assert.equal(await shown(alice, 'hello from node one').count(), 1);
    assert.equal(await shown(bob, 'hello from node one').count(), 1);
    assert.equal(await shown(bob, 'hi from node two').count(), 1);
    assert.match(await shown(alice, 'hi from node two').innerText(), /^#lobby 127\.0\.0\.1:\d+: hi/);
    assert.equal(await alice.locator('#log b').count(), 0, 'text is shown as text');

    // Another service publishes through the first node's API; the page on the second node
    // shows it as a message.
    const res = await fetch(`http://127.0.0.1:${apiPort}/publish`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${apiKey}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ topic: 'lobby', data: { text: 'deploy finished', from: 'ci' } }),
    });
    assert.equal(res.status, 200, await res.text());
    await shown(bob, 'deploy finished').waitFor({ timeout: 5000 });
    await shown(alice, 'deploy finished').waitFor({ timeout: 5000 });
    assert.equal(await shown(bob, 'deploy finished').count(), 1);

    // Who is in the room, across the nodes: both, then one once bob leaves (the leave event
    // crosses through Redis).
    await alice.locator('#members', { hasText: '#lobby (2)' }).waitFor({ timeout: 5000 });
    await bob.locator('#members', { hasText: '#lobby (2)' }).waitFor({ timeout: 5000 });
    await bob.click('#leave');
    await alice.locator('#members', { hasText: '#lobby (1)' }).waitFor({ timeout: 5000 });
    assert.match(await alice.locator('#members').innerText(), /^#lobby \(1\): 127\.0\.0\.1:\d+$/);
    await bob.locator('#members', { hasText: 'none' }).waitFor({ timeout: 5000 });

    // Errors come back as readable text.
    await alice.fill('#room', 'elsewhere');
    await alice.click('#leave');
    await shown(alice, '/leave: unknown room').waitFor({ timeout: 5000 });
    assert.deepEqual(errors, []);
  } finally {
    await alice.screenshot({ path: path.join(shots, 'chat-e2e-node1.png') });
    await bob.screenshot({ path: path.join(shots, 'chat-e2e-node2.png') });
  }
});
