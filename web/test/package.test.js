// The package: its generated files match nubo.js, every entry exports the public API and only
// it, the minified build stays small, and the typed method map rejects wrong calls.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const zlib = require('node:zlib');
const { build } = require('../build.js');

const webDir = path.resolve(__dirname, '..');
const publicApi = ['Body', 'Client', 'NuboError', 'connect'];
const names = (api) => Object.keys(api).sort();

test('the committed builds are those of the current nubo.js (else run npm run build)', (t) => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'nubo-build-'));
  t.after(() => fs.rmSync(out, { recursive: true, force: true }));
  for (const file of build(out)) {
    const name = path.basename(file);
    const committed = fs.readFileSync(path.join(webDir, name), 'utf8');
    assert.ok(committed === fs.readFileSync(file, 'utf8'), `${name} is stale: run npm run build`);
  }
});

test('the minified library stays under 6 KB gzipped', (t) => {
  const gz = zlib.gzipSync(fs.readFileSync(path.join(webDir, 'nubo.min.js')), { level: 9 });
  t.diagnostic(`nubo.min.js gzipped: ${gz.length} bytes`);
  assert.ok(gz.length < 6 * 1024, `${gz.length} bytes`);
});

test('every entry exports the public API and nothing else', async () => {
  // The package by its own name, as an installed dependency is found.
  assert.deepEqual(names(require('nubo')), publicApi);
  const esm = await import('nubo');
  assert.deepEqual(names(esm), publicApi);
  assert.equal(typeof esm.connect, 'function');
  assert.deepEqual(names(require('nubo/nubo.min.js')), publicApi);

  // The script-tag files: a classic script defines the global `nubo` and no other name.
  for (const file of ['nubo.js', 'nubo.min.js']) {
    const page = vm.createContext({ TextEncoder, TextDecoder, EventTarget, CustomEvent });
    const before = new Set(Object.getOwnPropertyNames(page));
    vm.runInContext(fs.readFileSync(path.join(webDir, file), 'utf8'), page);
    const added = Object.getOwnPropertyNames(page).filter((n) => !before.has(n));
    assert.deepEqual(added, ['nubo'], file);
    assert.deepEqual(names(page.nubo), publicApi, file);
    assert.ok(Object.isFrozen(page.nubo), file);
  }
});

test('the typed method map rejects wrong names and bodies, and typed use compiles', () => {
  const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
  const dir = path.join(__dirname, 'types');
  let output = '';
  try {
    execFileSync(process.execPath, [tsc, '-p', dir, '--pretty', 'false'], {
      cwd: webDir,
      encoding: 'utf8',
    });
  } catch (err) {
    output = err.stdout;
  }
  const got = new Set();
  for (const m of output.matchAll(/^test\/types\/(\w+\.ts)\((\d+),\d+\): error (TS\d+)/gm)) {
    got.add(`${m[1]}:${m[2]} ${m[3]}`);
  }
  const expected = new Set();
  fs.readFileSync(path.join(dir, 'wrong.ts'), 'utf8')
    .split('\n')
    .forEach((line, i) => {
      const mark = /\/\/ error (TS\d+)$/.exec(line);
      if (mark) expected.add(`wrong.ts:${i + 1} ${mark[1]}`);
    });
  assert.ok(expected.size >= 8);
  assert.deepEqual([...got].sort(), [...expected].sort(), output);
});
