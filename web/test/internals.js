// The library's internals (message codec, stream framing) for the tests: the package exports
// only its public API, so they are taken from the same factory code that nubo.js runs.
'use strict';

const { factorySource } = require('../build.js');

const { body } = factorySource();
module.exports = new Function(
  `'use strict';\n${body}\nreturn { HeadLen, MaxMethodLen, MaxBodyLen, Cmd, Flag, Body, Message, ` +
    'Decoder, NuboError, encodeMessage, decodeMessage };',
)();
