// The chat page with a history: a member sees the room's last messages on joining, and across a
// fault nothing said meanwhile is lost silently. Two nubo-chat nodes share a real redis-server;
// a feed publishes through the other node's API every 40 ms throughout, while the page's node is
// stopped and started again, or Redis is killed (kill -9) and started again on its port, with
// its data (AOF) or without.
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
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const earlier = [1, 2, 3].map((i) => `earlier ${i}`);
const notRecovered = '#lobby: some messages could not be recovered';

/**
 * Redis, a node with the publish API and a node serving the page, which is in Chromium and has
 * joined "lobby" after three messages were said there (it shows them on joining). `aof`: Redis
 * keeps its data in an append-only file. The screenshot `shot` is taken when the test ends.
 */
async function chatRoom(t, { aof = false, shot }) {
  const binary = process.env.NUBO_CHAT;
  assert.ok(binary && fs.existsSync(binary), 'set NUBO_CHAT to the nubo-chat binary');
  const shots = process.env.NUBO_SCREENSHOT_DIR || os.tmpdir();
  // Hooks run in the order they were added: the page is shot first, while its node is still
  // up, and the profile goes once Chromium has stopped writing to it.
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-chat-recovery-'));
  let browser;
  let page;
  t.after(async () => {
    await page?.screenshot({ path: path.join(shots, shot), fullPage: true }).catch(() => {});
    await browser?.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });

  const redisPort = await freePort();
  const redisArgv = [redisPath, '--port', `${redisPort}`, '--bind', '127.0.0.1', '--save', ''];
  if (aof) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-chat-aof-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    // `always`: Redis answers a write only once it is written and synced, so every publish the
    // API accepted is in the file when Redis is killed. With `everysec`, its default, Redis may
    // hold a write back while a background fsync is slow and answer meanwhile: a kill then
    // takes a few accepted publishes with it, more or fewer with the load on the disk.
    redisArgv.push('--appendonly', 'yes', '--appendfsync', 'always', '--dir', dir);
  } else {
    redisArgv.push('--appendonly', 'no');
  }
  let redis = await start(redisArgv, redisPort);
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

  /** Says `text` in the room through the API: the HTTP status and the JSON answer. */
  const publish = async (text) => {
    const res = await fetch(`http://127.0.0.1:${apiPort}/publish`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${apiKey}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ topic: 'lobby', data: { text, from: 'feed' } }),
    });
    const body = await res.text();
    try {
      return { status: res.status, answer: JSON.parse(body) };
    } catch {
      return { status: res.status, answer: body };
    }
  };
  for (const text of earlier) {
    const { status, answer } = await publish(text);
    assert.equal(status, 200, JSON.stringify(answer));
  }

  browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 900, height: 1400 },
  });
  page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  const states = [];
  const recoveries = [];
  await page.exposeFunction('noteState', (s) => states.push(s));
  await page.exposeFunction('noteRecovery', (d) => recoveries.push(d));
  await page.goto(`http://localhost:${pagePort}/`);
  await page.evaluate(() => {
    new MutationObserver(() => window.noteState(document.getElementById('state').textContent))
      .observe(document.getElementById('state'), { childList: true, characterData: true, subtree: true });
    // `client`: the page's own, a global of its script.
    client.addEventListener('recovery', (ev) => window.noteRecovery(ev.detail));
  });
  await page.locator('#state', { hasText: 'open' }).waitFor({ timeout: 10000 });
  await page.fill('#room', 'lobby');
  await page.click('#join');
  await page.locator('#rooms', { hasText: 'lobby' }).waitFor({ timeout: 10000 });
  for (const text of earlier) await shown(page, text).waitFor({ timeout: 5000 });

  return {
    page,
    publish,
    errors,
    states,
    recoveries,
    killRedis: () => redis.kill(),
    startRedis: async () => {
      redis = await start(redisArgv, redisPort);
    },
    stopPageNode: () => pageNode.stop(),
    signalPageNode: (signal) => pageNode.signal(signal),
    startPageNode: async () => {
      pageNode = await node(pagePort);
    },
    /** Waits until the last message on the page is `text`. */
    showsLast: (text) =>
      page.waitForFunction(
        (want) => [...document.querySelectorAll('#log li .text')].at(-1)?.textContent === want,
        text,
        { timeout: 20000 },
      ),
    /** The page's log, line by line: `{ text }` for a message, `{ error }` for an error line. */
    log: () =>
      page.$$eval('#log li', (lis) =>
        lis.map((li) => {
          const error = li.querySelector('.error');
          return error ? { error: error.textContent } : { text: li.querySelector('.text').textContent };
        })),
  };
}

/**
 * Says "live N" every 40 ms until stopped, and notes each publish's fate: 'made' (200, with its
 * offset and epoch), 'refused' (503 "topic: broker unavailable": nobody may get it) or 'unsure'
 * (503: the broker went while the publish was on its way, so it may have been made).
 */
function feed(publish) {
  const sent = [];
  let stopping = false;
  const done = (async () => {
    for (let i = 1; !stopping; i++) {
      const text = `live ${i}`;
      const { status, answer } = await publish(text);
      if (status === 200) {
        sent.push({ text, fate: 'made', offset: answer.offset, epoch: answer.epoch });
      } else if (status === 503 && answer.error === 'topic: broker unavailable') {
        sent.push({ text, fate: 'refused' });
      } else if (status === 503 && /it may have been made$/.test(answer.error)) {
        sent.push({ text, fate: 'unsure' });
      } else {
        throw new Error(`${text}: ${status} ${JSON.stringify(answer)}`);
      }
      await sleep(40);
    }
  })();
  done.catch(() => {}); // stop() rethrows it
  const of = (fate) => sent.filter((s) => s.fate === fate);
  return {
    sent,
    of,
    /** Resolves once `n` more publishes have been made than now. */
    async madeMore(n) {
      const want = of('made').length + n;
      for (const deadline = Date.now() + 15000; of('made').length < want; await sleep(50)) {
        assert.ok(Date.now() < deadline, `${n} more publishes made: ${JSON.stringify(sent.slice(-5))}`);
      }
    },
    stop: async () => {
      stopping = true;
      await done;
    },
  };
}

/**
 * The feed's messages that `log` shows, after the three said before the member came: each of
 * them is one the feed sent and none was refused, each shown once and in the order sent.
 */
function shownOnce(log, sent) {
  const texts = log.filter((l) => l.text !== undefined).map((l) => l.text);
  assert.deepEqual(texts.slice(0, earlier.length), earlier, 'the earlier messages first');
  const at = texts.slice(earlier.length).map((text) => sent.findIndex((s) => s.text === text));
  assert.ok(!at.includes(-1), `only what the feed sent: ${texts}`);
  for (let i = 1; i < at.length; i++) {
    assert.ok(at[i] > at[i - 1], `once and in order: ${sent[at[i - 1]].text} then ${sent[at[i]].text}`);
  }
  const refused = at.filter((i) => sent[i].fate === 'refused').map((i) => sent[i].text);
  assert.deepEqual(refused, [], 'no refused publish shows');
}

/** The texts of `lines` that the feed made (an unsure publish may show as well, or not). */
const madeTexts = (lines, sent) =>
  lines.filter((l) => sent.some((s) => s.text === l.text && s.fate === 'made')).map((l) => l.text);

test('the page loses no message across a restart of its node', { timeout: 60000 }, async (t) => {
  const room = await chatRoom(t, { shot: 'chat-recovery.png' });
  const live = feed(room.publish);
  try {
    // The page's node goes down after a second and is back a second later.
    await sleep(1000);
    await room.stopPageNode();
    await sleep(1000);
    await room.startPageNode();
    await live.madeMore(25);
  } finally {
    await live.stop();
  }
  // The publisher's node and Redis were up throughout: every publish was made.
  assert.deepEqual(live.sent.filter((s) => s.fate !== 'made'), []);
  await room.showsLast(live.sent.at(-1).text);
  const log = await room.log();
  assert.deepEqual(log, [...earlier, ...live.sent.map((s) => s.text)].map((text) => ({ text })),
    'every message once, in order');
  assert.ok(room.states.includes('reconnecting'), `the page reconnected: ${room.states.join(', ')}`);
  const statuses = room.recoveries.map((d) => d.status);
  assert.equal(statuses[0], 'fresh');
  assert.ok(statuses.includes('recovered') && !statuses.includes('not recovered'), `${statuses}`);
  assert.deepEqual(room.errors, []);
});

// Redis killed while the feed goes on, and started again on its port two seconds later. The
// page's connection stays up throughout; what was published while Redis was away was refused.
const redisFaults = [
  { name: 'with its data (AOF): every message made shows, once, in order', aof: true,
    shot: 'chat-recovery-redis-aof.png' },
  { name: 'without its data: "could not be recovered" once, then live again', aof: false,
    shot: 'chat-recovery-redis-empty.png' },
];
for (const { name, aof, shot } of redisFaults) {
  test(`the page across Redis killed and restarted ${name}`, { timeout: 60000 }, async (t) => {
    const room = await chatRoom(t, { aof, shot });
    const live = feed(room.publish);
    try {
      await sleep(1000);
      await room.killRedis();
      await sleep(2000);
      // The page's node is held while Redis comes back and the other node publishes again, so
      // that it has to read from Redis what it did not get live.
      room.signalPageNode('SIGSTOP');
      try {
        await room.startRedis();
        await live.madeMore(5);
      } finally {
        room.signalPageNode('SIGCONT');
      }
      await live.madeMore(25);
    } finally {
      await live.stop();
    }
    const { sent } = live;
    const made = live.of('made');
    t.diagnostic(`${made.length} made, ${live.of('refused').length} refused, ` +
      `${live.of('unsure').length} unsure`);
    assert.ok(live.of('refused').length > 0, 'publishes were refused while Redis was away');
    await room.showsLast(made.at(-1).text);
    const log = await room.log();
    shownOnce(log, sent);
    const epochs = [...new Set(made.map((m) => m.epoch))];
    const lost = room.recoveries.filter((d) => d.status === 'not recovered');
    if (aof) {
      assert.equal(epochs.length, 1, `the room's epoch survived: ${epochs}`);
      assert.deepEqual(lost, []);
      assert.deepEqual(log.filter((l) => l.error), []);
      assert.deepEqual(madeTexts(log, sent), made.map((m) => m.text), 'every message made shows');
    } else {
      assert.equal(epochs.length, 2, `a new epoch once Redis was back: ${epochs}`);
      assert.equal(lost.length, 1, JSON.stringify(room.recoveries));
      assert.equal(lost[0].epoch, epochs[1]);
      assert.deepEqual(log.filter((l) => l.error), [{ error: notRecovered }]);
      // Before the line: the first epoch's messages from its start, up to where the page's
      // node lost Redis. After it: every message of the new epoch past the position the page
      // was given, live.
      const line = log.findIndex((l) => l.error);
      const before = madeTexts(log.slice(earlier.length, line), sent);
      const first = made.filter((m) => m.epoch === epochs[0]).map((m) => m.text);
      assert.ok(before.length > 0, 'live before the fault');
      assert.deepEqual(before, first.slice(0, before.length));
      const after = madeTexts(log.slice(line + 1), sent);
      const second = made.filter((m) => m.epoch === epochs[1] && m.offset > lost[0].offset);
      assert.ok(second.length > 0, 'live again after the line');
      assert.deepEqual(after, second.map((m) => m.text));
    }
    assert.ok(!room.states.includes('reconnecting'), `the page stayed connected: ${room.states}`);
    assert.deepEqual(room.errors, []);
  });
}
