// The package: its built files match the source, every entry exports the public API and only
// it, the minified build stays small, the method maps reject wrong use, and the tarball holds
// what a user needs and works where it is installed, README examples included.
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
const pkg = require('../package.json');
const publicApi = ['Body', 'Client', 'NuboError', 'connect'];
const names = (api) => Object.keys(api).sort();
const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

/** Runs tsc; returns its output (empty when it found nothing to report). */
function typecheck(args, cwd) {
  try {
    return execFileSync(process.execPath, [tsc, ...args, '--pretty', 'false'], {
      cwd,
      encoding: 'utf8',
    });
  } catch (err) {
    return err.stdout + err.stderr;
  }
}

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Every file under `dir`, as paths relative to it. */
function listFiles(dir) {
  return fs
    .readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => path.relative(dir, path.join(e.parentPath, e.name)))
    .sort();
}

test('the committed builds are those of the current source (else run npm run build)', (t) => {
  const out = tempDir(t, 'nubo-build-');
  build(out);
  const built = listFiles(out);
  assert.deepEqual(listFiles(path.join(webDir, 'types')), listFiles(path.join(out, 'types')));
  for (const name of built) {
    const committed = fs.readFileSync(path.join(webDir, name), 'utf8');
    assert.ok(committed === fs.readFileSync(path.join(out, name), 'utf8'), `${name} is stale`);
  }
});

// 6 KB until presence (the query, its events and their types) took the library to 6,325
// bytes; the budget grows by what a feature costs, and is decided again at the next one.
test('the minified library stays under 6.5 KB gzipped', (t) => {
  const gz = zlib.gzipSync(fs.readFileSync(path.join(webDir, 'nubo.min.js')), { level: 9 });
  t.diagnostic(`nubo.min.js gzipped: ${gz.length} bytes`);
  assert.ok(gz.length < 6.5 * 1024, `${gz.length} bytes`);
});

test('every entry exports the public API and nothing else', async () => {
  // The package by its own name, as an installed dependency is found.
  assert.equal(require.resolve(pkg.name), path.join(webDir, 'nubo.cjs'));
  assert.deepEqual(names(require(pkg.name)), publicApi);
  const esm = await import(pkg.name);
  assert.deepEqual(names(esm), publicApi);
  assert.equal(typeof esm.connect, 'function');
  for (const file of ['nubo.js', 'nubo.min.js']) {
    const cjs = require(`${pkg.name}/${file}`);
    assert.deepEqual(names(cjs), publicApi, file);
    assert.ok(Object.isFrozen(cjs), file);
  }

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

test('the method maps type calls, notifies, handlers, hooks and events; mistakes are rejected', () => {
  const output = typecheck(['-p', path.join(__dirname, 'types')], webDir);
  const got = new Set();
  for (const m of output.matchAll(/^test\/types\/(\w+\.ts)\((\d+),\d+\): error (TS\d+)/gm)) {
    got.add(`${m[1]}:${m[2]} ${m[3]}`);
  }
  const expected = new Set();
  fs.readFileSync(path.join(__dirname, 'types', 'wrong.ts'), 'utf8')
    .split('\n')
    .forEach((line, i) => {
      const mark = /\/\/ error (TS\d+)$/.exec(line);
      if (mark) expected.add(`wrong.ts:${i + 1} ${mark[1]}`);
    });
  assert.ok(expected.size >= 20);
  assert.deepEqual([...got].sort(), [...expected].sort(), output);
});

test('the license, and a changelog entry for this version', () => {
  const license = fs.readFileSync(path.join(webDir, 'LICENSE'), 'utf8');
  assert.equal(license, fs.readFileSync(path.join(webDir, '..', 'LICENSE'), 'utf8'));
  assert.match(license, /^MIT License\n/);
  assert.equal(pkg.license, 'MIT');
  const changelog = fs.readFileSync(path.join(webDir, 'CHANGELOG.md'), 'utf8');
  assert.match(changelog, new RegExp(`^## ${pkg.version.replaceAll('.', '\\.')}\\b`, 'm'));
});

test('the tarball holds the builds, types, README, LICENSE and CHANGELOG; installed, it works and its README examples compile', (t) => {
  // The files are built and checked above: pack them as they are.
  const dest = tempDir(t, 'nubo-tgz-');
  const pack = ['pack', '--json', '--ignore-scripts', '--pack-destination', dest];
  const packed = JSON.parse(execFileSync(npm, pack, { cwd: webDir, encoding: 'utf8' }))[0];
  const expected = [
    'CHANGELOG.md',
    'LICENSE',
    'README.md',
    'nubo.cjs',
    'nubo.js',
    'nubo.min.js',
    'nubo.mjs',
    'package.json',
    ...listFiles(path.join(webDir, 'types')).map((f) => `types/${f}`),
  ];
  assert.deepEqual(packed.files.map((f) => f.path).sort(), expected.sort());
  t.diagnostic(`${packed.filename}: ${packed.size} bytes, ${packed.entryCount} files`);

  // An empty project with the tarball unpacked where npm would install it.
  const project = tempDir(t, 'nubo-user-');
  const installed = path.join(project, 'node_modules', ...pkg.name.split('/'));
  fs.mkdirSync(installed, { recursive: true });
  const tarball = path.join(dest, packed.filename);
  execFileSync('tar', ['-xzf', tarball, '-C', installed, '--strip-components=1']);
  fs.writeFileSync(path.join(project, 'package.json'), '{ "private": true }\n');

  const run = (args) => execFileSync(process.execPath, args, { cwd: project, encoding: 'utf8' });
  assert.equal(
    run(['-e', `console.log(Object.keys(require('${pkg.name}')).sort().join())`]).trim(),
    publicApi.join(),
  );
  assert.equal(
    run([
      '--input-type=module',
      '-e',
      `import * as m from '${pkg.name}'; console.log(Object.keys(m).sort().join())`,
    ]).trim(),
    publicApi.join(),
  );

  // Every TypeScript example of the installed README, each a module of its own.
  const readme = fs.readFileSync(path.join(installed, 'README.md'), 'utf8');
  const examples = [...readme.matchAll(/^```ts\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  assert.ok(examples.length >= 5, `${examples.length} examples`);
  const files = examples.map((code, i) => {
    const file = `example${i + 1}.ts`;
    fs.writeFileSync(path.join(project, file), code);
    return file;
  });
  fs.writeFileSync(
    path.join(project, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: {
        strict: true,
        noEmit: true,
        target: 'es2022',
        lib: ['es2022', 'dom'],
        module: 'esnext',
        moduleResolution: 'bundler',
        types: [],
      },
      files,
    }),
  );
  const output = typecheck(['-p', project], project);
  assert.equal(output, '', `README examples under tsc --strict:\n${output}`);
});
