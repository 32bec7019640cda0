/**
 * nubo.js — the browser client of the nubo RPC engine: calls, notifies and server pushes over
 * one WebSocket, with reconnection. No dependencies.
 *
 * Loading, one file for every case:
 *   <script src="/nubo.js"></script>                          defines the global `nubo`
 *   import { connect } from 'nubo';                           the package's ES module build
 *   const { connect } = require('nubo');                      Node (CommonJS)
 *
 * Example:
 *   const client = nubo.connect('ws://localhost:8888/ws', {
 *     auth: () => 'qzj', // sent to "/auth" first on every (re)connect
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
   * 'timeout', 'aborted' (the call's AbortSignal fired; `cause` is its reason), 'disconnected'
   * (the connection dropped while waiting), 'closed' (disconnect() was called, or the server
   * refused the connection), 'protocol' (the server sent something that is not a valid message).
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

  /**
   * A received body: raw bytes with decoders for text and JSON.
   * @template [T=any] the JSON value the body holds
   */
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
    /**
     * The bytes parsed as JSON. An empty body is no JSON value: it throws a SyntaxError that
     * says so rather than "Unexpected end of JSON input".
     * @returns {T}
     */
    json() {
      if (this.bytes.length === 0) throw new SyntaxError('nubo: the body is empty, not JSON');
      return JSON.parse(this.text());
    }
    /**
     * Decodes as 'text', 'json' or 'bytes'.
     * @param {'text'|'json'|'bytes'} kind
     * @returns {string|T|Uint8Array}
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

  /** Close codes after which reconnecting would only be refused again. */
  const NoRetryCodes = Object.freeze([1002, 1003, 1007, 1008, 1009, 1010]);

  /**
   * Why a lost connection is not worth retrying, or undefined.
   * @param {{code: number, reason: string, status?: number}} info
   * @param {readonly number[]} noRetry
   */
  function refusalOf(info, noRetry) {
    const { status, code, reason } = info;
    // 408 and 429 ask to come back later; other 4xx answers will not change by themselves.
    if (status >= 400 && status < 500 && status !== 408 && status !== 429) {
      return `the server refused the WebSocket handshake (HTTP ${status})`;
    }
    if (noRetry.includes(code)) {
      return `the server closed the connection with ${code}${reason ? ` (${reason})` : ''}`;
    }
    return undefined;
  }

  /**
   * The map of methods a server answers, for typed calls: each method's request body and the
   * answer's JSON value, e.g. `{ '/auth': { body: string, answer: number } }`.
   * @typedef {{ [method: string]: { body?: any, answer?: any } }} CallMap
   */

  /**
   * The map of methods a server pushes, each to the JSON value of its body,
   * e.g. `{ '/notify': string }`.
   * @typedef {{ [method: string]: any }} PushMap
   */

  /**
   * Details of a 'state' event. `code` and `reason` are those of the close that ended the last
   * connection (1006: it ended without a close frame, or never opened); `status` the HTTP status
   * of a refused handshake where the platform reports it; `refused` says why the client stopped
   * reconnecting; `delay` and `attempt` tell when the next attempt runs.
   * @typedef {object} StateDetail
   * @property {'connecting'|'open'|'reconnecting'|'closed'} state
   * @property {number} [attempt]
   * @property {number} [delay]
   * @property {number} [code]
   * @property {string} [reason]
   * @property {number} [status]
   * @property {string} [refused]
   */

  /**
   * @typedef {object} CallOptions
   * @property {number} [timeout] Timeout in ms (default: the client's; 0 or Infinity: none).
   * @property {AbortSignal} [signal] Aborts the call; it then rejects with code 'aborted'.
   */

  /**
   * @typedef {object} ClientOptions
   * @property {Function} [WebSocket] WebSocket constructor (default `globalThis.WebSocket`;
   *     in Node pass the `ws` package's).
   * @property {(client: Client<any, any>) => any} [auth] Runs after every (re)connect before
   *     anything is sent; may return a Promise. A result other than undefined is sent first,
   *     as the body of a call to `authMethod`; the 'auth' event reports its answer.
   * @property {string} [authMethod='/auth'] Method that carries the result of `auth`.
   * @property {(client: Client<any, any>) => any} [onopen] Runs after every (re)connect, after
   *     `auth` and before calls made while disconnected are sent; may return a Promise.
   * @property {(state: string, detail: StateDetail) => void} [onstate] Same as the 'state' event.
   * @property {(error: Error) => void} [onerror] Same as the 'error' event.
   * @property {number} [timeout=10000] Default call timeout in ms (0 or Infinity: none).
   * @property {boolean} [reconnect=true] Reconnect after the connection drops.
   * @property {number} [minDelay=500] First reconnection delay in ms.
   * @property {number} [maxDelay=10000] Largest reconnection delay in ms.
   * @property {number} [factor=2] Growth of the delay per failed attempt.
   * @property {number} [jitter=0.5] Fraction of the delay taken off at random (0..1).
   * @property {number[]} [noRetry] Close codes that stop reconnecting (default
   *     1002, 1003, 1007, 1008, 1009, 1010).
   * @property {number} [silence=0] A connection on which a call has waited this many ms with
   *     nothing received is taken as dead and replaced (0: never).
   * @property {number} [keepalive=0] After this many ms with nothing received, call
   *     `keepaliveMethod`; any answer, an error answer too, shows the link is alive (0: never).
   * @property {string} [keepaliveMethod='/ping'] Method of the keepalive calls.
   * @property {number} [maxBuffered=1048576] Bytes the WebSocket may buffer unsent before
   *     further calls wait in the client (and notify() returns false).
   * @property {bigint|number} [firstSeq=1] Sequence number of the first call on a connection.
   */

  /**
   * One logical connection to a nubo server, kept open across drops.
   *
   * States ('state' event, `detail.state`): 'connecting', 'open', 'reconnecting' (waiting
   * `detail.delay` ms before attempt `detail.attempt`), 'closed' (after disconnect(), after a
   * refusal (`detail.refused`), or after a drop when reconnect is off). The 'error' event
   * (`detail.error`) reports invalid messages from the server and exceptions in hooks and
   * handlers; the 'auth' event (`detail.answer` or `detail.error`) the answer to `auth`.
   *
   * @template {CallMap} [Calls=CallMap]
   * @template {PushMap} [Pushes=PushMap]
   */
  class Client extends EventTarget {
    #url;
    #opts;
    #WebSocket;
    #ws = null;
    #state = 'closed';
    #generation = 0;
    #firstSeq;
    #nextSeq = 1n;
    #decoder = null;
    /** Sent calls by sequence number. @type {Map<bigint, any>} */
    #pending = new Map();
    /** Calls made while not connected, sent once connected and the hooks are done. */
    #waiting = [];
    /** Messages for the open connection, sent while the socket's buffer has room. */
    #outbox = [];
    /** @type {Map<string, Set<Function>>} */
    #handlers = new Map();
    #attempt = 0;
    #retryTimer = null;
    #pumpTimer = null;
    #watchTimer = null;
    #lastReceived = 0;
    #probing = false;
    #stopped = true;
    #wake = () => this.#reconnectNow();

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
        noRetry: NoRetryCodes,
        silence: 0,
        keepalive: 0,
        keepaliveMethod: '/ping',
        authMethod: '/auth',
        maxBuffered: 1 << 20,
        firstSeq: 1n,
        ...options,
      };
      this.#firstSeq = BigInt.asUintN(64, BigInt(this.#opts.firstSeq));
      this.#WebSocket = this.#opts.WebSocket || globalThis.WebSocket;
      if (typeof this.#WebSocket !== 'function') {
        throw new TypeError('nubo: no WebSocket constructor; pass options.WebSocket');
      }
      this.connect();
    }

    /**
     * The current state.
     * @returns {StateDetail['state']}
     */
    get state() {
      return this.#state;
    }

    /** The server's URL. */
    get url() {
      return this.#url;
    }

    /**
     * Connects again after disconnect() or a refusal; does nothing while connected or trying.
     * @returns {this}
     */
    connect() {
      if (!this.#stopped) return this;
      this.#stopped = false;
      this.#attempt = 0;
      globalThis.addEventListener?.('online', this.#wake);
      globalThis.document?.addEventListener?.('visibilitychange', this.#wake);
      this.#open();
      return this;
    }

    /**
     * Calls a method and waits for its answer. A call made while not connected is sent once
     * the connection opens, within its timeout.
     * @template {keyof Calls & string} M
     * @param {M} method 1 to 127 bytes
     * @param {Calls[M]['body']} [body] string (UTF-8), Uint8Array/ArrayBuffer (raw), or a
     *     JSON value
     * @param {CallOptions} [options]
     * @returns {Promise<Body<Calls[M]['answer']>>} the answer; rejects with a NuboError
     *     ('remote' for an error answer, 'timeout', 'aborted', 'disconnected', 'closed'), or a
     *     TypeError/RangeError for a bad method or body
     */
    call(method, body, options = {}) {
      return new Promise((resolve, reject) => {
        if (this.#stopped) throw new NuboError('nubo: client closed', 'closed');
        const { signal } = options;
        if (signal?.aborted) throw abortError(method, signal);
        // Encoded now so that a bad method or body fails here; the seq is set when sent.
        const message = encodeMessage(Cmd.Request, method, body, 0n);
        const onAbort = () => {
          this.#forget(call);
          call.finish(false, abortError(method, signal));
        };
        const call = {
          message,
          seq: null,
          sentAt: 0,
          timer: undefined,
          finish(ok, value) {
            clearTimeout(call.timer);
            signal?.removeEventListener('abort', onAbort);
            (ok ? resolve : reject)(value);
          },
        };
        const limit = limitOf(options.timeout ?? this.#opts.timeout);
        if (limit !== undefined) {
          call.timer = setTimeout(() => {
            this.#forget(call);
            call.finish(false, new NuboError(`nubo: ${method}: timeout`, 'timeout'));
          }, limit);
        }
        signal?.addEventListener('abort', onAbort, { once: true });
        if (this.#state === 'open') this.#enqueue(call);
        else this.#waiting.push(call);
      });
    }

    /**
     * Sends a one-way message. Returns false (and sends nothing) when not connected or while
     * the socket's buffer is full.
     * @param {string} method 1 to 127 bytes
     * @param {any} [body] as for call()
     * @returns {boolean}
     */
    notify(method, body) {
      const bytes = encodeMessage(Cmd.Notify, method, body, 0n);
      if (this.#state !== 'open' || this.#outbox.length || this.#full()) return false;
      this.#ws.send(bytes);
      return true;
    }

    /**
     * Handles messages the server sends with this method. `fn(body, seq, method)` gets a Body,
     * the sequence number (a Number, exact below 2^53), and the method. For a server request
     * the first handler's (awaited) result is the answer, and a thrown error an error answer.
     * @template {keyof Pushes & string} M
     * @param {M} method
     * @param {(body: Body<Pushes[M]>, seq: number, method: M) => any} fn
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

    /**
     * Closes the connection and stops reconnecting until connect(); waiting calls reject with
     * code 'closed'.
     */
    disconnect() {
      if (this.#stopped) return;
      this.#stop(new NuboError('nubo: client closed', 'closed'), { code: 1000, reason: '' });
    }

    /** Same as disconnect(). */
    close() {
      this.disconnect();
    }

    #open() {
      const generation = ++this.#generation;
      this.#setState('connecting', { attempt: this.#attempt });
      let ws;
      try {
        ws = new this.#WebSocket(this.#url);
      } catch (err) {
        // A malformed URL or a forbidden port: no later attempt would do better.
        this.#emitError(err);
        this.#stop(new NuboError(`nubo: ${err.message}`, 'closed'), {
          code: 1006,
          reason: '',
          refused: `the WebSocket cannot be opened: ${err.message}`,
        });
        return;
      }
      ws.binaryType = 'arraybuffer';
      this.#ws = ws;
      const info = { opened: false, status: undefined };
      ws.onopen = () => {
        if (generation !== this.#generation) return;
        info.opened = true;
        this.#opened(generation);
      };
      ws.onmessage = (ev) => generation === this.#generation && this.#received(ev.data);
      // Browsers say nothing here; Node's ws names the HTTP status of a refused handshake.
      ws.onerror = (ev) => {
        const text = String(ev?.message ?? ev?.error?.message ?? '');
        const status = /Unexpected server response: (\d{3})/.exec(text);
        if (status) info.status = Number(status[1]);
      };
      ws.onclose = (ev) =>
        this.#dropped(generation, { ...info, code: ev?.code ?? 1006, reason: ev?.reason ?? '' });
    }

    #opened(generation) {
      this.#attempt = 0;
      this.#nextSeq = this.#firstSeq;
      this.#decoder = new Decoder();
      this.#lastReceived = Date.now();
      this.#setState('open');
      this.#watch(generation);
      this.#prepare(generation);
    }

    /** Runs the hooks of a new connection, then lets the calls made meanwhile go. */
    async #prepare(generation) {
      const { auth, onopen, authMethod } = this.#opts;
      const current = () => generation === this.#generation;
      if (auth) {
        try {
          const token = await auth(this);
          if (current() && token !== undefined) {
            const answer = await this.call(authMethod, token);
            this.dispatchEvent(new CustomEvent('auth', { detail: { answer } }));
          }
        } catch (error) {
          if (!current()) return;
          this.#emitError(error);
          this.dispatchEvent(new CustomEvent('auth', { detail: { error } }));
        }
      }
      if (onopen && current()) {
        try {
          await onopen(this);
        } catch (err) {
          this.#emitError(err);
        }
      }
      if (!current() || this.#state !== 'open') return;
      this.#outbox.push(...this.#waiting.splice(0));
      this.#pump();
    }

    #dropped(generation, info) {
      if (generation !== this.#generation) return;
      this.#generation++;
      this.#ws = null;
      this.#decoder = null;
      this.#stopTimers();
      const lost = new NuboError('nubo: connection closed', 'disconnected');
      for (const call of this.#pending.values()) call.finish(false, lost);
      this.#pending.clear();
      // Calls not yet sent go out on the next connection; answers belonged to this one.
      this.#waiting.unshift(...this.#outbox.filter((item) => item.message));
      this.#outbox = [];
      const detail = { code: info.code, reason: info.reason };
      if (info.status !== undefined) detail.status = info.status;
      const refused = refusalOf(info, this.#opts.noRetry);
      if (refused) {
        this.#stop(lost, { ...detail, refused });
        return;
      }
      if (!this.#opts.reconnect) {
        this.#stop(lost, detail);
        return;
      }
      const { minDelay, maxDelay, factor, jitter } = this.#opts;
      const base = Math.min(maxDelay, minDelay * factor ** this.#attempt);
      const delay = Math.round(base * (1 - jitter * Math.random()));
      this.#attempt++;
      this.#setState('reconnecting', { attempt: this.#attempt, delay, ...detail });
      this.#retryTimer = setTimeout(() => this.#open(), delay);
      if (!info.opened && info.status === undefined) this.#probe(detail);
    }

    /**
     * A page cannot see why a handshake failed. Asking the same URL over HTTP tells a server
     * that refuses this page (401, 403) from one that is down or restarting; a cross-origin
     * server without CORS answers nothing readable, and the client keeps retrying.
     */
    async #probe(detail) {
      if (this.#probing || typeof globalThis.location !== 'object' || !globalThis.fetch) return;
      const url = this.#url.replace(/^ws/i, 'http');
      const attempt = this.#attempt;
      this.#probing = true;
      let status;
      try {
        status = (await fetch(url, { cache: 'no-store', credentials: 'same-origin' })).status;
      } catch (_) {
        return; // unreachable or unreadable: keep retrying
      } finally {
        this.#probing = false;
      }
      if ((status === 401 || status === 403) && this.#state === 'reconnecting') {
        if (this.#attempt !== attempt) return;
        const refused = refusalOf({ status, code: detail.code, reason: '' }, []);
        this.#stop(new NuboError('nubo: connection refused', 'closed'), {
          ...detail,
          status,
          refused,
        });
      }
    }

    #reconnectNow() {
      if (this.#state !== 'reconnecting') return;
      if (globalThis.document?.visibilityState === 'hidden') return;
      clearTimeout(this.#retryTimer);
      this.#open();
    }

    /** Ends the connection and reconnecting; `err` rejects every call not answered. */
    #stop(err, detail) {
      this.#stopped = true;
      clearTimeout(this.#retryTimer);
      this.#stopTimers();
      globalThis.removeEventListener?.('online', this.#wake);
      globalThis.document?.removeEventListener?.('visibilitychange', this.#wake);
      const ws = this.#ws;
      this.#ws = null;
      this.#decoder = null;
      this.#generation++;
      const calls = [...this.#pending.values(), ...this.#waiting.splice(0), ...this.#outbox];
      this.#pending.clear();
      this.#outbox = [];
      for (const call of calls) call.message && call.finish(false, err);
      if (ws) ws.close(detail.code === 1000 ? 1000 : undefined);
      this.#setState('closed', detail);
    }

    #stopTimers() {
      clearTimeout(this.#pumpTimer);
      clearInterval(this.#watchTimer);
      this.#pumpTimer = this.#watchTimer = null;
    }

    /**
     * Watches an open connection: a call unanswered with nothing received for `silence` ms
     * means the link is dead (a browser hides WebSocket pings, so only messages count), and
     * `keepalive` makes such a call when the connection has been quiet.
     */
    #watch(generation) {
      const { silence, keepalive, keepaliveMethod } = this.#opts;
      const limits = [silence, keepalive].filter((ms) => ms > 0);
      if (!limits.length) return;
      let probing = false;
      this.#watchTimer = setInterval(
        () => {
          const now = Date.now();
          const [oldest] = this.#pending.values();
          if (
            silence > 0 &&
            oldest &&
            now - Math.max(this.#lastReceived, oldest.sentAt) >= silence
          ) {
            this.#ws.close(4000, 'silent');
            this.#dropped(generation, {
              opened: true,
              code: 4000,
              reason: `nothing received for ${silence} ms while a call waited`,
            });
            return;
          }
          if (keepalive > 0 && !probing && now - this.#lastReceived >= keepalive) {
            probing = true;
            // With a silence limit the watch itself ends an unanswered keepalive: a timeout
            // of its own could remove it from the pending calls just before.
            this.call(keepaliveMethod, undefined, { timeout: silence > 0 ? 0 : keepalive })
              .catch(() => {})
              .finally(() => (probing = false));
          }
        },
        Math.max(10, Math.min(...limits) / 4),
      );
    }

    #received(data) {
      const generation = this.#generation;
      this.#lastReceived = Date.now();
      let frames;
      try {
        frames = this.#decoder.push(messageBytes(data));
      } catch (err) {
        // The stream cannot be re-synchronised: start over on a new connection.
        this.#emitError(err);
        this.#ws.close();
        this.#dropped(generation, { opened: true, code: 1006, reason: err.message });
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
          if (msg.isError) call.finish(false, new NuboError(msg.body.text(), 'remote', msg.body));
          else call.finish(true, msg.body);
          return;
        }
        case Cmd.Notify:
          for (const fn of [...(this.#handlers.get(msg.method) || [])]) {
            try {
              fn(msg.body, Number(msg.seq), msg.method);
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
          value = await fn(req.body, Number(req.seq), req.method);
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
      this.#outbox.push({ bytes });
      this.#pump();
    }

    #enqueue(call) {
      this.#outbox.push(call);
      this.#pump();
    }

    #full() {
      return this.#ws.bufferedAmount > this.#opts.maxBuffered;
    }

    /**
     * Sends queued messages while the socket has room. Browsers tell of no drain, so a full
     * buffer is looked at again shortly.
     */
    #pump() {
      clearTimeout(this.#pumpTimer);
      this.#pumpTimer = null;
      while (this.#outbox.length && this.#state === 'open') {
        if (this.#full()) {
          this.#pumpTimer = setTimeout(() => this.#pump(), 20);
          return;
        }
        const item = this.#outbox.shift();
        if (!item.message) {
          this.#ws.send(item.bytes);
          continue;
        }
        item.seq = this.#nextSeq;
        item.sentAt = Date.now();
        this.#nextSeq = BigInt.asUintN(64, this.#nextSeq + 1n);
        this.#pending.set(item.seq, item);
        new DataView(item.message.buffer, item.message.byteOffset).setBigUint64(8, item.seq, true);
        this.#ws.send(item.message);
      }
    }

    /** Takes a call that has not been answered out of every queue. */
    #forget(call) {
      if (call.seq !== null) {
        this.#pending.delete(call.seq);
        return;
      }
      for (const queue of [this.#waiting, this.#outbox]) {
        const i = queue.indexOf(call);
        if (i >= 0) queue.splice(i, 1);
      }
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

  /** @param {string} method @param {AbortSignal} signal */
  function abortError(method, signal) {
    const err = new NuboError(`nubo: ${method}: aborted`, 'aborted');
    err.cause = signal.reason;
    return err;
  }

  /**
   * Opens a client. Without a URL, uses "/ws" on the page's own host.
   * @template {CallMap} [Calls=CallMap]
   * @template {PushMap} [Pushes=PushMap]
   * @param {string} [url]
   * @param {ClientOptions} [options]
   * @returns {Client<Calls, Pushes>}
   */
  function connect(url, options) {
    if (url === undefined || url === null) {
      const loc = globalThis.location;
      if (!loc) throw new TypeError('nubo: connect needs a URL outside a page');
      url = `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
    }
    return new Client(url, options);
  }

  return Object.freeze({ connect, Client, NuboError, Body });
});
