/**
 * nubo.js — the browser client of the nubo RPC engine: calls, notifies and server pushes over
 * one WebSocket, with reconnection. No dependencies.
 *
 * Loading, one file for every case:
 *   <script src="/nubo.js"></script>                          defines the global `nubo`
 *   await import('/nubo.js'); const { nubo } = globalThis;    from an ES module
 *   const nubo = require('./nubo.js');                        Node (CommonJS)
 *
 * Example:
 *   const client = nubo.connect('ws://localhost:8888/ws', {
 *     onopen: (c) => c.call('/auth', 'qzj'),  // runs after every (re)connect
 *   });
 *   client.on('/notify', (body, seq) => console.log(seq, body.text()));
 */
(function (root, factory) {
  'use strict';
  const nubo = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = nubo;
  } else {
    root.nubo = nubo;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  /** Length of the fixed message header. */
  const HeadLen = 16;
  /** Longest method name in bytes. */
  const MaxMethodLen = 127;
  /** Largest value of the header's length field (method + body). */
  const MaxBodyLen = 67108848;
  /** Message commands (header byte 5). */
  const Cmd = Object.freeze({ None: 0, Request: 1, Response: 2, Notify: 3 });
  /** Header flag bits (byte 6). */
  const Flag = Object.freeze({ Error: 1, Async: 2 });

  const utf8Encoder = new TextEncoder();
  const utf8Decoder = new TextDecoder();
  const emptyBytes = new Uint8Array(0);

  /**
   * Error of a call or of the connection. `code` tells which:
   * 'remote' (the server answered with an error; `message` is its text, `body` the raw answer),
   * 'timeout', 'disconnected' (the connection dropped while waiting), 'closed' (close() was
   * called), 'protocol' (the server sent something that is not a valid message).
   */
  class NuboError extends Error {
    /**
     * @param {string} message
     * @param {string} code
     * @param {Body} [body]
     */
    constructor(message, code, body) {
      super(message);
      this.name = 'NuboError';
      this.code = code;
      if (body) this.body = body;
    }
  }

  /** A received body: raw bytes with decoders for text and JSON. */
  class Body {
    /** @param {Uint8Array} bytes */
    constructor(bytes) {
      /** The raw bytes. @type {Uint8Array} */
      this.bytes = bytes;
    }
    /** Number of bytes. */
    get size() {
      return this.bytes.length;
    }
    /** The bytes decoded as UTF-8. @returns {string} */
    text() {
      return utf8Decoder.decode(this.bytes);
    }
    /** The bytes parsed as JSON. @returns {any} */
    json() {
      return JSON.parse(this.text());
    }
    /**
     * Decodes as 'text', 'json' or 'bytes'.
     * @param {'text'|'json'|'bytes'} kind
     */
    as(kind) {
      if (kind === 'text') return this.text();
      if (kind === 'json') return this.json();
      if (kind === 'bytes') return this.bytes;
      throw new TypeError(`nubo: unknown body decoding '${kind}'`);
    }
  }

  /**
   * A method name as UTF-8 bytes; it must be 1 to 127 bytes long.
   * @param {string} method
   */
  function methodBytes(method) {
    if (typeof method !== 'string') throw new TypeError('nubo: method must be a string');
    const bytes = utf8Encoder.encode(method);
    if (bytes.length < 1 || bytes.length > MaxMethodLen) {
      throw new RangeError(`nubo: method must be 1 to ${MaxMethodLen} bytes, got ${bytes.length}`);
    }
    return bytes;
  }

  /**
   * Body bytes of a value: strings as UTF-8 (no quotes), bytes as they are, an Error as its
   * message, nothing for undefined/null, JSON for anything else.
   * @param {any} value
   * @returns {Uint8Array}
   */
  function bodyBytes(value) {
    if (value === undefined || value === null) return emptyBytes;
    if (typeof value === 'string') return utf8Encoder.encode(value);
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) {
      return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    }
    if (value instanceof Body) return value.bytes;
    if (value instanceof Error) return utf8Encoder.encode(value.message);
    const json = JSON.stringify(value);
    if (json === undefined) throw new TypeError(`nubo: cannot encode a ${typeof value} as a body`);
    return utf8Encoder.encode(json);
  }

  /**
   * Builds one message: the 16-byte little-endian header, the method, the body.
   * @param {number} cmd one of `Cmd`
   * @param {string} method 1 to 127 bytes of UTF-8
   * @param {any} body see `bodyBytes`
   * @param {bigint|number} seq unsigned 64-bit sequence number
   * @param {number} [flags] bits of `Flag`
   * @returns {Uint8Array}
   */
  function encodeMessage(cmd, method, body, seq, flags = 0) {
    const m = methodBytes(method);
    const b = bodyBytes(body);
    const bodyLen = m.length + b.length;
    if (bodyLen > MaxBodyLen) {
      throw new RangeError(`nubo: message too large (${bodyLen} > ${MaxBodyLen} bytes)`);
    }
    const out = new Uint8Array(HeadLen + bodyLen);
    const view = new DataView(out.buffer);
    view.setUint32(0, bodyLen, true);
    out[5] = cmd;
    out[6] = flags;
    out[7] = m.length;
    view.setBigUint64(8, BigInt.asUintN(64, BigInt(seq)), true);
    out.set(m, HeadLen);
    out.set(b, HeadLen + m.length);
    return out;
  }

  /** One received message. */
  class Message {
    /**
     * @param {number} cmd
     * @param {number} flags
     * @param {bigint} seq
     * @param {string} method
     * @param {Body} body
     */
    constructor(cmd, flags, seq, method, body) {
      this.cmd = cmd;
      this.flags = flags;
      this.seq = seq;
      this.method = method;
      this.body = body;
    }
    get isError() {
      return (this.flags & Flag.Error) !== 0;
    }
    get isAsync() {
      return (this.flags & Flag.Async) !== 0;
    }
  }

  /**
   * Reads one whole message (as cut by `Decoder`). Throws a 'protocol' NuboError when its
   * method length is outside 1..127 or does not fit in the message.
   * @param {Uint8Array} frame
   * @returns {Message}
   */
  function decodeMessage(frame) {
    if (frame.length < HeadLen)
      throw new NuboError('nubo: message shorter than its header', 'protocol');
    const methodLen = frame[7];
    if (methodLen < 1 || methodLen > MaxMethodLen || HeadLen + methodLen > frame.length) {
      throw new NuboError(`nubo: invalid method length ${methodLen}`, 'protocol');
    }
    const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
    const method = utf8Decoder.decode(frame.subarray(HeadLen, HeadLen + methodLen));
    return new Message(
      frame[5],
      frame[6],
      view.getBigUint64(8, true),
      method,
      new Body(frame.subarray(HeadLen + methodLen)),
    );
  }

  /**
   * Cuts a byte stream into messages by the header's length field alone, however the
   * transport splits it: a chunk may hold several messages, a message may span many chunks.
   */
  class Decoder {
    #buf = emptyBytes;
    #start = 0;
    #end = 0;

    /**
     * Adds received bytes; returns every message completed by them, in order. Throws a
     * 'protocol' NuboError when a length field exceeds the engine's limit; the stream is
     * then unusable.
     * @param {Uint8Array} chunk
     * @returns {Uint8Array[]}
     */
    push(chunk) {
      const frames = [];
      let rest = chunk;
      if (this.#start === this.#end) {
        // Nothing buffered: cut whole messages straight out of the chunk.
        let off = 0;
        for (
          let len;
          (len = frameLength(chunk, off)) > 0 && off + len <= chunk.length;
          off += len
        ) {
          frames.push(chunk.subarray(off, off + len));
        }
        rest = chunk.subarray(off);
        if (rest.length === 0) return frames;
      }
      this.#append(rest);
      for (
        let len;
        (len = frameLength(this.#buf, this.#start, this.#end)) > 0 &&
        this.#start + len <= this.#end;
      ) {
        // A copy, so that the body outlives later reuse of the buffer.
        frames.push(this.#buf.slice(this.#start, this.#start + len));
        this.#start += len;
      }
      if (this.#start === this.#end) this.#start = this.#end = 0;
      return frames;
    }

    /** Bytes of an incomplete message held back. */
    get buffered() {
      return this.#end - this.#start;
    }

    #append(bytes) {
      const held = this.#end - this.#start;
      if (this.#end + bytes.length > this.#buf.length) {
        if (held + bytes.length <= this.#buf.length) {
          this.#buf.copyWithin(0, this.#start, this.#end);
        } else {
          const grown = new Uint8Array(Math.max(held + bytes.length, 2 * this.#buf.length, 4096));
          grown.set(this.#buf.subarray(this.#start, this.#end));
          this.#buf = grown;
        }
        this.#start = 0;
        this.#end = held;
      }
      this.#buf.set(bytes, this.#end);
      this.#end += bytes.length;
    }
  }

  /**
   * Length of the message starting at `off`, or 0 while its 4-byte length field is incomplete.
   * @param {Uint8Array} bytes
   * @param {number} off
   * @param {number} [end]
   */
  function frameLength(bytes, off, end = bytes.length) {
    if (end - off < 4) return 0;
    const bodyLen =
      (bytes[off] | (bytes[off + 1] << 8) | (bytes[off + 2] << 16) | (bytes[off + 3] << 24)) >>> 0;
    if (bodyLen > MaxBodyLen)
      throw new NuboError(`nubo: invalid body length: ${bodyLen}`, 'protocol');
    return HeadLen + bodyLen;
  }

  /** Bytes of a WebSocket message event's data (text frames count as their UTF-8 bytes). */
  function messageBytes(data) {
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data))
      return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (typeof data === 'string') return utf8Encoder.encode(data);
    throw new TypeError('nubo: unsupported WebSocket message data');
  }

  /** Milliseconds, or undefined for "no limit" (0, Infinity, negative). */
  function limitOf(timeout) {
    return Number.isFinite(timeout) && timeout > 0 ? timeout : undefined;
  }

  /**
   * @typedef {object} ClientOptions
   * @property {Function} [WebSocket] WebSocket constructor (default `globalThis.WebSocket`;
   *     in Node pass the `ws` package's).
   * @property {(client: Client) => any} [onopen] Runs after every (re)connect, before calls
   *     made while disconnected are sent; may return a Promise (for example a "/auth" call).
   * @property {(state: string, detail: object) => void} [onstate] Same as the 'state' event.
   * @property {(error: Error) => void} [onerror] Same as the 'error' event.
   * @property {number} [timeout=10000] Default call timeout in ms (0 or Infinity: none).
   * @property {boolean} [reconnect=true] Reconnect after the connection drops.
   * @property {number} [minDelay=500] First reconnection delay in ms.
   * @property {number} [maxDelay=10000] Largest reconnection delay in ms.
   * @property {number} [factor=2] Growth of the delay per failed attempt.
   * @property {number} [jitter=0.5] Fraction of the delay taken off at random (0..1).
   * @property {bigint|number} [firstSeq=1] Sequence number of the first call on a connection.
   */

  /**
   * One logical connection to a nubo server, kept open across drops.
   *
   * States ('state' event, `detail.state`): 'connecting', 'open', 'reconnecting' (waiting
   * `detail.delay` ms before attempt `detail.attempt`), 'closed' (after close(), or after a
   * drop when reconnect is off). The 'error' event (`detail.error`) reports invalid messages
   * from the server and exceptions in hooks and handlers.
   */
  class Client extends EventTarget {
    #url;
    #opts;
    #WebSocket;
    #ws = null;
    #state = 'closed';
    #generation = 0;
    #firstSeq;
    #nextSeq;
    #decoder = null;
    /** @type {Map<bigint, {resolve: Function, reject: Function, timer: any}>} */
    #pending = new Map();
    /** Calls made while not connected, sent once connected. */
    #waiting = [];
    /** @type {Map<string, Set<Function>>} */
    #handlers = new Map();
    #attempt = 0;
    #retryTimer = null;
    #closed = false;

    /**
     * @param {string} url WebSocket URL, e.g. 'ws://localhost:8888/ws'
     * @param {ClientOptions} [options]
     */
    constructor(url, options = {}) {
      super();
      this.#url = url;
      this.#opts = {
        timeout: 10000,
        reconnect: true,
        minDelay: 500,
        maxDelay: 10000,
        factor: 2,
        jitter: 0.5,
        firstSeq: 1n,
        ...options,
      };
      this.#firstSeq = BigInt.asUintN(64, BigInt(this.#opts.firstSeq));
      this.#WebSocket = this.#opts.WebSocket || globalThis.WebSocket;
      if (typeof this.#WebSocket !== 'function') {
        throw new TypeError('nubo: no WebSocket constructor; pass options.WebSocket');
      }
      this.#open();
    }

    /** The current state: 'connecting', 'open', 'reconnecting' or 'closed'. */
    get state() {
      return this.#state;
    }

    /** The server's URL. */
    get url() {
      return this.#url;
    }

    /**
     * Calls a method and waits for its answer. A call made while not connected is sent once
     * the connection opens, within its timeout.
     * @param {string} method 1 to 127 bytes
     * @param {any} [body] string (UTF-8), Uint8Array/ArrayBuffer (raw), or a JSON value
     * @param {{timeout?: number}} [options] timeout in ms (default: the client's)
     * @returns {Promise<Body>} the answer; rejects with a NuboError ('remote' for an error
     *     answer, 'timeout', 'disconnected', 'closed'), or a TypeError/RangeError for a bad
     *     method or body
     */
    call(method, body, options = {}) {
      return new Promise((resolve, reject) => {
        if (this.#closed) throw new NuboError('nubo: client closed', 'closed');
        // Encoded now so that a bad method or body fails here; the seq is set when sent.
        const message = encodeMessage(Cmd.Request, method, body, 0n);
        const call = { message, resolve, reject, timer: undefined, seq: null };
        const limit = limitOf(options.timeout ?? this.#opts.timeout);
        if (limit !== undefined) {
          call.timer = setTimeout(() => {
            if (call.seq !== null) this.#pending.delete(call.seq);
            const waiting = this.#waiting.indexOf(call);
            if (waiting >= 0) this.#waiting.splice(waiting, 1);
            reject(new NuboError(`nubo: ${method}: timeout`, 'timeout'));
          }, limit);
        }
        if (this.#state === 'open') this.#send(call);
        else this.#waiting.push(call);
      });
    }

    /**
     * Sends a one-way message. Returns false (and sends nothing) when not connected.
     * @param {string} method 1 to 127 bytes
     * @param {any} [body] as for call()
     * @returns {boolean}
     */
    notify(method, body) {
      const bytes = encodeMessage(Cmd.Notify, method, body, 0n);
      if (this.#state !== 'open') return false;
      this.#ws.send(bytes);
      return true;
    }

    /**
     * Handles messages the server sends with this method. `fn(body, seq, method)` gets a Body,
     * the sequence number as a BigInt, and the method. For a server request the first
     * handler's (awaited) result is the answer, and a thrown error an error answer.
     * @param {string} method
     * @param {(body: Body, seq: bigint, method: string) => any} fn
     * @returns {() => void} removes the handler
     */
    on(method, fn) {
      methodBytes(method);
      if (typeof fn !== 'function') throw new TypeError('nubo: handler must be a function');
      if (!this.#handlers.has(method)) this.#handlers.set(method, new Set());
      this.#handlers.get(method).add(fn);
      return () => this.off(method, fn);
    }

    /**
     * Removes a handler added with on().
     * @param {string} method
     * @param {Function} fn
     */
    off(method, fn) {
      const set = this.#handlers.get(method);
      if (set && set.delete(fn) && set.size === 0) this.#handlers.delete(method);
    }

    /** Closes the connection for good; waiting calls reject with code 'closed'. */
    close() {
      if (this.#closed) return;
      this.#closed = true;
      clearTimeout(this.#retryTimer);
      const ws = this.#ws;
      this.#ws = null;
      this.#generation++;
      this.#failCalls(new NuboError('nubo: client closed', 'closed'));
      if (ws) ws.close();
      this.#setState('closed');
    }

    #open() {
      const generation = ++this.#generation;
      this.#setState('connecting', { attempt: this.#attempt });
      let ws;
      try {
        ws = new this.#WebSocket(this.#url);
      } catch (err) {
        this.#emitError(err);
        this.#dropped(generation);
        return;
      }
      ws.binaryType = 'arraybuffer';
      this.#ws = ws;
      ws.onopen = () => generation === this.#generation && this.#opened(generation);
      ws.onmessage = (ev) => generation === this.#generation && this.#received(ev.data);
      // A close event always follows an error; the error itself carries nothing useful.
      ws.onerror = () => {};
      ws.onclose = () => this.#dropped(generation);
    }

    #opened(generation) {
      this.#attempt = 0;
      this.#nextSeq = this.#firstSeq;
      this.#decoder = new Decoder();
      this.#setState('open');
      const flush = () => {
        if (generation !== this.#generation || this.#state !== 'open') return;
        for (const call of this.#waiting.splice(0)) this.#send(call);
      };
      let hook;
      try {
        hook = this.#opts.onopen && this.#opts.onopen(this);
      } catch (err) {
        this.#emitError(err);
      }
      Promise.resolve(hook)
        .catch((err) => this.#emitError(err))
        .then(flush);
    }

    #dropped(generation) {
      if (generation !== this.#generation) return;
      this.#generation++;
      this.#ws = null;
      this.#decoder = null;
      const lost = new NuboError('nubo: connection closed', 'disconnected');
      for (const call of this.#pending.values()) {
        clearTimeout(call.timer);
        call.reject(lost);
      }
      this.#pending.clear();
      if (!this.#opts.reconnect) {
        this.#closed = true;
        this.#failCalls(lost);
        this.#setState('closed');
        return;
      }
      const { minDelay, maxDelay, factor, jitter } = this.#opts;
      const base = Math.min(maxDelay, minDelay * factor ** this.#attempt);
      const delay = Math.round(base * (1 - jitter * Math.random()));
      this.#attempt++;
      this.#setState('reconnecting', { attempt: this.#attempt, delay });
      this.#retryTimer = setTimeout(() => this.#open(), delay);
    }

    #received(data) {
      const generation = this.#generation;
      let frames;
      try {
        frames = this.#decoder.push(messageBytes(data));
      } catch (err) {
        // The stream cannot be re-synchronised: start over on a new connection.
        this.#emitError(err);
        this.#ws.close();
        this.#dropped(this.#generation);
        return;
      }
      for (const frame of frames) {
        // A handler may have closed the client meanwhile.
        if (generation !== this.#generation) return;
        let msg;
        try {
          msg = decodeMessage(frame);
        } catch (err) {
          this.#emitError(err);
          continue;
        }
        this.#dispatch(msg);
      }
    }

    #dispatch(msg) {
      switch (msg.cmd) {
        case Cmd.Response: {
          const call = this.#pending.get(msg.seq);
          if (!call) return; // answered after its timeout
          this.#pending.delete(msg.seq);
          clearTimeout(call.timer);
          if (msg.isError) call.reject(new NuboError(msg.body.text(), 'remote', msg.body));
          else call.resolve(msg.body);
          return;
        }
        case Cmd.Notify:
          for (const fn of [...(this.#handlers.get(msg.method) || [])]) {
            try {
              fn(msg.body, msg.seq, msg.method);
            } catch (err) {
              this.#emitError(err);
            }
          }
          return;
        case Cmd.Request:
          this.#answer(msg);
          return;
        default:
          this.#emitError(new NuboError(`nubo: invalid cmd [${msg.cmd}]`, 'protocol'));
      }
    }

    async #answer(req) {
      const generation = this.#generation;
      const [fn] = this.#handlers.get(req.method) || [];
      let value;
      let isError = false;
      if (!fn) {
        value = 'method not found';
        isError = true;
      } else {
        try {
          value = await fn(req.body, req.seq, req.method);
        } catch (err) {
          value = err instanceof Error ? err.message : String(err);
          isError = true;
        }
      }
      if (generation !== this.#generation || this.#state !== 'open') return;
      const flags = (isError ? Flag.Error : 0) | (req.flags & Flag.Async);
      let bytes;
      try {
        bytes = encodeMessage(Cmd.Response, req.method, value, req.seq, flags);
      } catch (err) {
        this.#emitError(err);
        bytes = encodeMessage(Cmd.Response, req.method, err.message, req.seq, flags | Flag.Error);
      }
      this.#ws.send(bytes);
    }

    #send(call) {
      call.seq = this.#nextSeq;
      this.#nextSeq = BigInt.asUintN(64, this.#nextSeq + 1n);
      this.#pending.set(call.seq, call);
      const { message } = call;
      new DataView(message.buffer, message.byteOffset).setBigUint64(8, call.seq, true);
      this.#ws.send(message);
    }

    #failCalls(err) {
      for (const call of [...this.#pending.values(), ...this.#waiting.splice(0)]) {
        clearTimeout(call.timer);
        call.reject(err);
      }
      this.#pending.clear();
    }

    #setState(state, detail = {}) {
      if (this.#state === state && state !== 'connecting') return;
      this.#state = state;
      detail = { state, ...detail };
      if (this.#opts.onstate) {
        try {
          this.#opts.onstate(state, detail);
        } catch (err) {
          this.#emitError(err);
        }
      }
      this.dispatchEvent(new CustomEvent('state', { detail }));
    }

    #emitError(error) {
      if (this.#opts.onerror) {
        try {
          this.#opts.onerror(error);
        } catch (_) {
          // An error handler that fails has nowhere left to report to.
        }
      }
      this.dispatchEvent(new CustomEvent('error', { detail: { error } }));
    }
  }

  /**
   * Opens a client. Without a URL, uses "/ws" on the page's own host.
   * @param {string} [url]
   * @param {ClientOptions} [options]
   * @returns {Client}
   */
  function connect(url, options) {
    if (url === undefined || url === null) {
      const loc = globalThis.location;
      if (!loc) throw new TypeError('nubo: connect needs a URL outside a page');
      url = `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
    }
    return new Client(url, options);
  }

  return Object.freeze({
    connect,
    Client,
    NuboError,
    Body,
    Message,
    Decoder,
    encodeMessage,
    decodeMessage,
    Cmd,
    Flag,
    HeadLen,
    MaxMethodLen,
    MaxBodyLen,
  });
});
