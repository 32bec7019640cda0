// The library's internals (message codec, stream framing) for the tests: the package exports
// only its public API, so src/codec.ts is bundled here on its own, from the same source.
'use strict';

const path = require('node:path');
const { buildSync } = require('esbuild');

const { outputFiles } = buildSync({
  entryPoints: [path.join(__dirname, '..', 'src', 'codec.ts')],
  bundle: true,
  format: 'cjs',
  target: 'es2022',
  write: false,
});
const codec = { exports: {} };
new Function('module', 'exports', outputFiles[0].text)(codec, codec.exports);
module.exports = codec.exports;
