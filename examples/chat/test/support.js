// What the chat's browser tests share: free ports, processes started and stopped by pid, and
// the page's actions.
'use strict';

const { spawn } = require('node:child_process');
const net = require('node:net');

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

function shown(page, text) {
  return page.locator('#log li', { hasText: text });
}

module.exports = { freePort, accepts, start, say, shown };
