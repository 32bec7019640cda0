// The test page end to end: the real server binary, headless Chromium, a person's clicks.
//   NUBO_SERVER=build/x/app/nubo-server NUBO_SCREENSHOT=build/x/web-e2e.png node --test test/e2e.js
// The server runs with web/ as its working directory and listens on localhost:8888. Besides
// NUBO_SCREENSHOT, a screenshot of each state the page goes through is saved beside it as
// web-e2e-<state>.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const webDir = path.resolve(__dirname, '..');
const origin = 'http://localhost:8888';
const chromiumPath = process.env.NUBO_CHROMIUM || '/usr/bin/chromium';
const accessKey = 'qzj';
const screenshot = process.env.NUBO_SCREENSHOT || path.join(os.tmpdir(), 'web-e2e.png');
const shotPath = (state) => path.join(path.dirname(screenshot), `web-e2e-${state}.png`);

/** Whether something already accepts connections on 127.0.0.1:8888. */
function portTaken() {
  return new Promise((resolve) => {
    const socket = net.connect(8888, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/**
 * Starts the server and resolves once it serves nubo.js. The request carries a token that the
 * server's "url: " line must echo, so that another process on the port cannot pass for it.
 */
async function startServer(binary) {
  if (await portTaken()) throw new Error('port 8888 is taken by another process; stop it first');
  const proc = spawn(binary, [], {
    cwd: webDir,
    env: { ...process.env, NUBO_ACCESS_KEY: accessKey },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) =>
    proc.once('exit', (code, signal) => resolve({ code, signal })),
  );
  const server = { proc, output: () => output, exited };

  const probe = `/nubo.js?e2e=${proc.pid}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    const early = await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 100))]);
    if (early) {
      throw new Error(`server exited (${JSON.stringify(early)}) before serving:\n${output}`);
    }
    try {
      const res = await fetch(origin + probe);
      if (res.ok && output.includes(`url: ${probe}\n`)) return server;
    } catch (_) {
      // Not listening yet.
    }
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error(`server did not serve ${origin}${probe} within 15 s:\n${output}`);
    }
  }
}

async function stopServer(server) {
  if (server.proc.exitCode !== null || server.proc.signalCode !== null) return;
  server.proc.kill('SIGTERM');
  const timer = setTimeout(() => server.proc.kill('SIGKILL'), 3000);
  await server.exited;
  clearTimeout(timer);
}

/** Starts headless Chromium with a fresh profile; closed after the test. */
async function openPage(t) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-e2e-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
    viewport: { width: 1280, height: 800 },
  });
  // The profile goes once Chromium has stopped writing to it.
  t.after(async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });
  const page = browser.pages()[0] || (await browser.newPage());
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  const requests = [];
  page.on('request', (req) => requests.push(new URL(req.url()).pathname));
  const shot = async (state) => {
    await page.screenshot({ path: shotPath(state), fullPage: true });
    t.diagnostic(`screenshot: ${path.basename(shotPath(state))}`);
  };
  return { page, pageErrors, requests, shot };
}

/** Runs axe-core in the page; returns the violations' counts by impact. */
async function accessibility(page, t) {
  await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
  const report = await page.evaluate(async () => {
    const r = await globalThis.axe.run(document, {
      runOnly: {
        type: 'tag',
        values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'],
      },
    });
    return {
      passes: r.passes.length,
      incomplete: r.incomplete.length,
      violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length })),
    };
  });
  const byImpact = { minor: 0, moderate: 0, serious: 0, critical: 0 };
  for (const v of report.violations) byImpact[v.impact]++;
  t.diagnostic(
    `axe: ${report.passes} rules passed, ${report.incomplete} need review, violations ` +
      `${JSON.stringify(byImpact)} ${JSON.stringify(report.violations)}`,
  );
  return { ...report, byImpact };
}

const text = (page, id) => page.getByTestId(id).textContent();
const waitText = (page, id, pattern, timeout = 10000) =>
  page.getByTestId(id).filter({ hasText: pattern }).waitFor({ timeout });

test(
  'the page authenticates and shows consecutive /notify messages',
  { timeout: 100000 },
  async (t) => {
    const binary = process.env.NUBO_SERVER;
    assert.ok(binary, 'set NUBO_SERVER to the server binary');
    assert.ok(fs.existsSync(binary), `server binary ${binary} does not exist`);

    let server = await startServer(path.resolve(binary));
    t.after(() => stopServer(server));
    const { page, pageErrors, requests, shot } = await openPage(t);

    try {
      await page.goto(`${origin}/`);
      await page.getByTestId('state').filter({ hasText: 'open' }).waitFor({ timeout: 10000 });
      await shot('open');

      // The library also loads as an ES module and then defines the same global.
      const viaImport = await page.evaluate(async () => {
        delete globalThis.nubo;
        await import('/nubo.js?as=module');
        return typeof globalThis.nubo?.connect;
      });
      assert.equal(viaImport, 'function');

      await page.getByTestId('key').fill(accessKey.toUpperCase());
      await page.getByTestId('auth').click();
      await page
        .getByTestId('auth-answer')
        .filter({ hasText: /^refused$/ })
        .waitFor({ timeout: 10000 });

      await page.getByTestId('key').fill(accessKey);
      await page.getByTestId('auth').click();
      await page
        .getByTestId('auth-answer')
        .filter({ hasText: /^accepted$/ })
        .waitFor({ timeout: 10000 });

      // The broadcaster sends about once a second; allow plenty.
      const seqs = await page
        .waitForFunction(
          () => {
            const rows = [...document.querySelectorAll('#notify-list tr[data-seq]')];
            if (rows.length < 2) return null;
            const [newer, older] = rows.map((r) => BigInt(r.dataset.seq));
            return newer === older + 1n ? [String(older), String(newer)] : null;
          },
          null,
          { timeout: 30000, polling: 100 },
        )
        .then((h) => h.jsonValue());
      assert.equal(BigInt(seqs[1]), BigInt(seqs[0]) + 1n);
      await page.screenshot({ path: screenshot, fullPage: true });

      assert.equal(await page.getByTestId('notify-size').textContent(), '597 B');
      // "Last seq" is the newest row's, read in one go: another notify may land at any time.
      const [lastSeq, newestRow] = await page.evaluate(() => [
        document.getElementById('notify-seq').textContent,
        document.querySelector('#notify-list tr[data-seq]').dataset.seq,
      ]);
      assert.equal(lastSeq, newestRow);
      assert.ok(BigInt(lastSeq) >= BigInt(seqs[1]));
      assert.ok(Number(await page.getByTestId('notify-count').textContent()) >= 2);
      const firstBody = await page
        .locator('#notify-list tr[data-seq] td.c-body')
        .first()
        .textContent();
      assert.match(firstBody, /^(NewMessage){7}(RPCServer){5}.*,this is end of Data$/);
      await shot('notifies');

      // The console: an answer, then an error answer, each with its flag and round trip.
      const consoleCases = [
        { method: '/auth', body: 'wrong key', answer: '1', error: 'no', state: 'console-answer' },
        {
          method: '/no/such/method',
          body: 'x',
          answer: 'method not found',
          error: 'yes',
          state: 'console-error',
        },
      ];
      for (const c of consoleCases) {
        await page.getByTestId('call-method').fill(c.method);
        await page.getByTestId('call-body').fill(c.body);
        await page.getByTestId('call').click();
        await waitText(page, 'call-rtt', /^\d+\.\d ms$/);
        assert.equal(await text(page, 'call-answer'), c.answer, c.method);
        assert.equal(await text(page, 'call-error'), c.error, c.method);
        await shot(c.state);
      }

      const axe = await accessibility(page, t);
      assert.equal(axe.byImpact.serious + axe.byImpact.critical, 0, JSON.stringify(axe));

      // A restarted server: the page reconnects by itself, authenticates again, and the new
      // server's notifies arrive.
      const before = Number(await page.getByTestId('notify-count').textContent());
      await stopServer(server);
      await page
        .getByTestId('state')
        .filter({ hasText: /reconnecting|connecting/ })
        .waitFor({ timeout: 10000 });
      // The backoff and the close in words.
      await waitText(page, 'conn-detail', /^attempt \d+ in \d+\.\d s$/);
      await page
        .locator('#events li', { hasText: /closed: 10\d\d \w.*; reconnecting in \d+\.\d s/ })
        .first()
        .waitFor({ timeout: 10000 });
      await shot('reconnecting');
      server = await startServer(path.resolve(binary));
      await page.getByTestId('state').filter({ hasText: 'open' }).waitFor({ timeout: 15000 });
      await page.waitForFunction(
        (n) => Number(document.getElementById('notify-count').textContent) > n,
        before,
        { timeout: 15000, polling: 100 },
      );
      assert.equal(await page.locator('#events li', { hasText: '/auth answered 0' }).count(), 2);
      assert.equal(await page.getByTestId('auth-answer').textContent(), 'accepted');
      await shot('reconnected');

      // A second accepted key on the same connection: the server lists it twice, so every
      // /notify arrives twice, and the page says so.
      await page.getByTestId('auth').click();
      await waitText(page, 'auth-answer', /^accepted ×2: each \/notify now arrives 2 times$/);
      await page.waitForFunction(
        () => {
          const seqs = [...document.querySelectorAll('#notify-list tr[data-seq]')].map(
            (r) => r.dataset.seq,
          );
          return seqs.length >= 2 && seqs[0] === seqs[1];
        },
        null,
        { timeout: 15000, polling: 100 },
      );
      await shot('doubled');

      // Disconnect and reconnect by hand; the fresh connection is subscribed once again.
      await page.getByTestId('disconnect').click();
      await waitText(page, 'state', /^closed$/);
      await waitText(page, 'conn-detail', 'disconnected: 1000 normal closure');
      await shot('disconnected');
      await page.getByTestId('reconnect').click();
      await waitText(page, 'state', /^open$/);
      await waitText(page, 'auth-answer', /^accepted$/);

      // The page fetched nothing but itself, the library and (probing a failed handshake)
      // /ws: no favicon request.
      const fetched = [...new Set(requests)].sort();
      assert.deepEqual(
        fetched.filter((p) => p !== '/ws'),
        ['/', '/nubo.js'],
      );
      assert.deepEqual(pageErrors, []);
    } catch (err) {
      await page.screenshot({ path: screenshot, fullPage: true }).catch(() => {});
      err.message += `\nserver output:\n${server.output()}`;
      throw err;
    }
    t.diagnostic(`screenshot: ${screenshot}`);
  },
);

/**
 * A stand-in server that serves the page and the library, and refuses every WebSocket
 * handshake with 403, as a server does for a page it does not trust.
 */
async function startRefusingServer() {
  const files = { '/': 'test_nubo.html', '/nubo.js': 'nubo.js' };
  const srv = http.createServer((req, res) => {
    const file = files[new URL(req.url, 'http://x').pathname];
    if (!file) {
      res.writeHead(403, { 'content-type': 'text/plain' }).end('403 Forbidden');
      return;
    }
    const type = file.endsWith('.js') ? 'text/javascript' : 'text/html';
    res.writeHead(200, { 'content-type': type }).end(fs.readFileSync(path.join(webDir, file)));
  });
  const state = { upgrades: 0 };
  srv.on('upgrade', (req, socket) => {
    state.upgrades++;
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  state.url = `http://127.0.0.1:${srv.address().port}/`;
  state.close = () => {
    srv.closeAllConnections();
    return new Promise((resolve) => srv.close(resolve));
  };
  return state;
}

test(
  'a refused handshake stops the retries and says why; a missing library is explained',
  { timeout: 60000 },
  async (t) => {
    const server = await startRefusingServer();
    t.after(() => server.close());
    const { page, pageErrors, shot } = await openPage(t);

    await page.goto(server.url);
    await waitText(page, 'state', /^closed$/);
    await waitText(
      page,
      'conn-detail',
      'stopped: the server refused the WebSocket handshake (HTTP 403). Reconnect tries again.',
    );
    const upgrades = server.upgrades;
    assert.ok(upgrades >= 1 && upgrades <= 3, `${upgrades} handshakes`);
    await page.waitForTimeout(2000);
    assert.equal(server.upgrades, upgrades, 'no more attempts');
    assert.equal(await text(page, 'state'), 'closed');
    await shot('refused');
    assert.deepEqual(pageErrors, []);

    await page.route('**/nubo.js', (route) => route.abort());
    await page.reload();
    await waitText(page, 'load-error', /^The library \/nubo\.js could not be fetched/);
    assert.equal(await text(page, 'state'), 'no library');
    await shot('no-library');
  },
);

/** What a client of the built package sees of the real server: used by the page and by Node. */
async function exercise(connect, NuboError, options) {
  const client = connect(options.url, { ...options.extra, auth: () => options.key });
  const auth = await new Promise((resolve) =>
    client.addEventListener('auth', ({ detail }) => resolve(detail.answer?.text())),
  );
  const seqs = await new Promise((resolve) => {
    const got = [];
    const stop = client.on('/notify', (body, seq) => {
      got.push(seq);
      if (got.length === 2) resolve((stop(), got));
    });
  });
  let remote;
  try {
    await client.call('/no/such/method');
  } catch (err) {
    remote = { isNuboError: err instanceof NuboError, code: err.code, message: err.message };
  }
  const states = [];
  client.addEventListener('state', ({ detail }) => states.push([detail.state, detail.code]));
  client.disconnect();
  return { auth, seqs, remote, states };
}

test(
  'the built ES module in a page (import map) and the CommonJS entry in Node, against the server',
  { timeout: 60000 },
  async (t) => {
    const binary = process.env.NUBO_SERVER;
    assert.ok(binary && fs.existsSync(binary), 'set NUBO_SERVER to the server binary');
    const server = await startServer(path.resolve(binary));
    t.after(() => stopServer(server));
    const expectSeen = (seen, what) => {
      assert.equal(seen.auth, '0', what);
      assert.equal(seen.seqs[1], seen.seqs[0] + 1, `${what}: consecutive notifies`);
      assert.deepEqual(
        seen.remote,
        { isNuboError: true, code: 'remote', message: 'method not found' },
        what,
      );
      assert.deepEqual(seen.states, [['closed', 1000]], what);
    };

    // The demonstration page, served by the server (a page from elsewhere may not open a
    // WebSocket to localhost), then the ES module through an import map, served from here.
    const { page, pageErrors } = await openPage(t);
    await page.route('**/nubo.mjs', (route) =>
      route.fulfill({ contentType: 'text/javascript', path: path.join(webDir, 'nubo.mjs') }),
    );
    await page.goto(`${origin}/`);
    await page.evaluate(() => {
      const map = document.createElement('script');
      map.type = 'importmap';
      map.textContent = JSON.stringify({ imports: { '@nubo-rpc/client': '/nubo.mjs' } });
      document.head.append(map);
      const entry = document.createElement('script');
      entry.type = 'module';
      entry.textContent = 'import * as lib from "@nubo-rpc/client"; window.lib = lib;';
      document.head.append(entry);
    });
    await page.waitForFunction(() => globalThis.lib, null, { timeout: 10000 });
    const inPage = await page.evaluate(
      async ([source, key]) => {
        const run = new Function(`return ${source}`)();
        const seen = await run(lib.connect, lib.NuboError, { key });
        return {
          ...seen,
          exports: Object.keys(lib).sort(),
          ownBuild: lib.Client !== globalThis.nubo.Client,
        };
      },
      [exercise.toString(), accessKey],
    );
    assert.deepEqual(inPage.exports, ['Body', 'Client', 'NuboError', 'connect']);
    assert.ok(inPage.ownBuild, 'the module is nubo.mjs, not the nubo.js of the page');
    expectSeen(inPage, 'ES module in Chromium');
    assert.deepEqual(pageErrors, []);

    // Node: the package by its name, as `require` finds it (nubo.cjs).
    const { connect, NuboError } = require('@nubo-rpc/client');
    assert.equal(require.resolve('@nubo-rpc/client'), path.join(webDir, 'nubo.cjs'));
    const inNode = await exercise(connect, NuboError, {
      url: 'ws://localhost:8888/ws',
      key: accessKey,
      extra: { WebSocket: require('ws') },
    });
    expectSeen(inNode, 'CommonJS in Node');
  },
);
