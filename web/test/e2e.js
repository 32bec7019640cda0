// The test page end to end: the real server binary, headless Chromium, a person's clicks.
//   NUBO_SERVER=build/x/app/nubo-server NUBO_SCREENSHOT=build/x/web-e2e.png node --test test/e2e.js
// The server runs with web/ as its working directory and listens on localhost:8888.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const webDir = path.resolve(__dirname, '..');
const origin = 'http://localhost:8888';
const chromiumPath = process.env.NUBO_CHROMIUM || '/usr/bin/chromium';
const accessKey = 'qzj';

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

test(
  'the page authenticates and shows consecutive /notify messages',
  { timeout: 100000 },
  async (t) => {
    const binary = process.env.NUBO_SERVER;
    assert.ok(binary, 'set NUBO_SERVER to the server binary');
    assert.ok(fs.existsSync(binary), `server binary ${binary} does not exist`);
    const screenshot = process.env.NUBO_SCREENSHOT || path.join(os.tmpdir(), 'web-e2e.png');

    let server = await startServer(path.resolve(binary));
    t.after(() => stopServer(server));
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-e2e-'));
    t.after(() => fs.rmSync(profile, { recursive: true, force: true }));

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
    t.after(() => browser.close());
    const page = browser.pages()[0] || (await browser.newPage());
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));

    try {
      await page.goto(`${origin}/`);
      await page.getByTestId('state').filter({ hasText: 'open' }).waitFor({ timeout: 10000 });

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
      assert.equal(await page.getByTestId('notify-seq').textContent(), seqs[1]);
      assert.ok(Number(await page.getByTestId('notify-count').textContent()) >= 2);
      const firstBody = await page
        .locator('#notify-list tr[data-seq] td.c-body')
        .first()
        .textContent();
      assert.match(firstBody, /^(NewMessage){7}(RPCServer){5}.*,this is end of Data$/);

      // A restarted server: the page reconnects by itself, authenticates again, and the new
      // server's notifies arrive.
      const before = Number(await page.getByTestId('notify-count').textContent());
      await stopServer(server);
      await page
        .getByTestId('state')
        .filter({ hasText: /reconnecting|connecting/ })
        .waitFor({ timeout: 10000 });
      server = await startServer(path.resolve(binary));
      await page.getByTestId('state').filter({ hasText: 'open' }).waitFor({ timeout: 15000 });
      await page.waitForFunction(
        (n) => Number(document.getElementById('notify-count').textContent) > n,
        before,
        { timeout: 15000, polling: 100 },
      );
      assert.equal(await page.locator('#events li', { hasText: '/auth answered 0' }).count(), 2);
      assert.equal(await page.getByTestId('auth-answer').textContent(), 'accepted');
      assert.deepEqual(pageErrors, []);
    } catch (err) {
      await page.screenshot({ path: screenshot, fullPage: true }).catch(() => {});
      err.message += `\nserver output:\n${server.output()}`;
      throw err;
    }
    t.diagnostic(`screenshot: ${screenshot}`);
  },
);
