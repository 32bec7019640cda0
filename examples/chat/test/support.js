// What the chat's browser tests share: free ports, processes started and stopped by pid, and
// the page's actions.
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

/** A port nothing listens on now. */
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/** Starts `argv` and resolves once it accepts on `port`; the process is stopped by pid. */
async function start(argv, port, options = {}) {
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve({ code })));
  const deadline = Date.now() + 15000;
  for (;;) {
    const early = await Promise.race([exited, new Promise((r) => setTimeout(r, 100))]);
    if (early) throw new Error(`${argv[0]} exited (${early.code}):\n${output}`);
    if (await accepts(port)) break;
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error(`${argv[0]} did not listen on ${port}:\n${output}`);
    }
  }
  return {
    output: () => output,
    /** Sends `signal` ('SIGSTOP', 'SIGCONT', ...) to the process. */
    signal: (signal) => proc.kill(signal),
    /** The fault itself: kill -9, no cleanup; resolves once the process is gone. */
    kill: async () => {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGKILL');
      await exited;
    },
    stop: async () => {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    },
  };
}

async function say(page, text) {
  await page.fill('#text', text);
  await page.click('#say');
  // The field empties once the server answered "0".
  await page.waitForFunction(() => document.getElementById('text').value === '');
}

/**
 * A page of the chat at `url`, open and joined to `room`; its page errors go to `errors`. `onPage`
 * runs before the page loads, for listeners of its own.
 */
async function joinedPage(browser, url, room, errors, onPage = () => {}) {
  const page = await browser.newPage();
  page.on('pageerror', (err) => errors.push(err.message));
  onPage(page);
  await page.goto(url);
  await page.locator('#state', { hasText: 'open' }).waitFor({ timeout: 10000 });
  await page.fill('#room', room);
  await page.click('#join');
  await page.locator('#rooms', { hasText: room }).waitFor({ timeout: 10000 });
  return page;
}

function shown(page, text) {
  return page.locator('#log li', { hasText: text });
}

/**
 * A self-signed certificate for "localhost", made now as `dir`/tls.crt and `dir`/tls.key;
 * returns the pin (its public key's SHA-256, base64) by which Chromium trusts it alone.
 */
function selfSigned(dir) {
  execFileSync(process.env.OPENSSL || '/usr/bin/openssl', ['req', '-x509', '-newkey', 'ec',
    '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost', '-keyout', `${dir}/tls.key`, '-out',
    `${dir}/tls.crt`], { stdio: 'ignore' });
  const spki = new crypto.X509Certificate(fs.readFileSync(`${dir}/tls.crt`)).publicKey
    .export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

/** Headless Chromium trusting the certificate pinned by `pin` and nothing else; closed after `t`. */
async function trustingBrowser(t, pin, name) {
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `nubo-chat-${name}-profile-`));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.NUBO_CHROMIUM || '/usr/bin/chromium',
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
  return browser;
}

module.exports = { freePort, accepts, start, say, shown, joinedPage, selfSigned, trustingBrowser };
