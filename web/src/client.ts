// One logical connection to a nubo server: calls, pushes, hooks, reconnection.
import { Body } from './body.js';
import {
  abortError,
  limitOf,
  type AnswerOf,
  type BodyArgs,
  type CallMap,
  type CallMapOf,
  type CallOptions,
  type PendingCall,
  type PushMap,
  type Reply,
} from './calls.js';
import {
  Cmd,
  Decoder,
  Flag,
  decodeMessage,
  encodeMessage,
  messageBytes,
  methodBytes,
} from './codec.js';
import type { Message } from './codec.js';
import { NuboError } from './errors.js';
import type { ClientEventMap, State, StateDetail } from './events.js';
import { NoRetryCodes, delayOf, handshakeStatus, refusalOf, type Ending } from './reconnect.js';
import { Handlers, type Handler } from './subscriptions.js';
import {
  PresenceMethod,
  Subscription,
  TopicStateMethod,
  readEnvelope,
  readPresence,
  readState,
  type Position,
  type Presence,
  type Publication,
  type RecoveryDetail,
  type SubscribeOptions,
  type TopicHost,
} from './topics.js';

/** The part of a WebSocket the client uses. */
interface Socket {
  binaryType: string;
  bufferedAmount: number;
  onopen: ((ev: any) => unknown) | null;
  onmessage: ((ev: any) => unknown) | null;
  onerror: ((ev: any) => unknown) | null;
  onclose: ((ev: any) => unknown) | null;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export interface ClientOptions<
  Calls extends CallMapOf<Calls> = CallMap,
  Pushes extends object = PushMap,
> {
  /** WebSocket constructor (default `globalThis.WebSocket`; in Node pass the `ws` package's). */
  WebSocket?: new (url: string) => unknown;
  /**
   * Runs after every (re)connect before anything is sent; may return a Promise. A result other
   * than undefined is sent first, as the body of a call to `authMethod`; the 'auth' event
   * reports its answer.
   */
  auth?: (client: Client<Calls, Pushes>) => unknown;
  /** Method that carries the result of `auth` (default '/auth'). */
  authMethod?: string;
  /**
   * A token (a JWT) for the server's check at connect, put into the URL's `token` query
   * parameter, since browsers cannot set headers on a WebSocket. A function is asked again for
   * every (re)connect and may return a Promise (fetch a fresh token); an empty result connects
   * without one.
   */
  token?: string | (() => string | null | undefined | Promise<string | null | undefined>);
  /**
   * Runs after every (re)connect, after `auth` and before calls made while disconnected are
   * sent; may return a Promise.
   */
  onopen?: (client: Client<Calls, Pushes>) => unknown;
  /** Same as the 'state' event. */
  onstate?: (state: State, detail: StateDetail) => void;
  /** Same as the 'error' event. */
  onerror?: (error: unknown) => void;
  /** Default call timeout in ms (default 10000; 0 or Infinity: none). */
  timeout?: number;
  /** Reconnect after the connection drops (default true). */
  reconnect?: boolean;
  /** First reconnection delay in ms (default 500). */
  minDelay?: number;
  /** Largest reconnection delay in ms (default 10000). */
  maxDelay?: number;
  /** Growth of the delay per failed attempt (default 2). */
  factor?: number;
  /** Fraction of the delay taken off at random, 0..1 (default 0.5). */
  jitter?: number;
  /** Close codes that stop reconnecting (default 1002, 1003, 1007, 1008, 1009, 1010). */
  noRetry?: readonly number[];
  /**
   * A connection on which a call has waited this many ms with nothing received is taken as
   * dead and replaced (default 0: never).
   */
  silence?: number;
  /**
   * After this many ms with nothing received, call `keepaliveMethod`; any answer, an error
   * answer too, shows the link is alive (default 0: never).
   */
  keepalive?: number;
  /** Method of the keepalive calls (default '/ping'). */
  keepaliveMethod?: string;
  /**
   * Bytes the WebSocket may buffer unsent before further calls wait in the client (and
   * notify() returns false); default 1 MiB.
   */
  maxBuffered?: number;
  /** Sequence number of the first call on a connection (default 1). */
  firstSeq?: bigint | number;
}

type Settings = Required<
  Omit<ClientOptions<any, any>, 'auth' | 'onopen' | 'onstate' | 'onerror' | 'WebSocket' | 'token'>
> &
  Pick<ClientOptions<any, any>, 'auth' | 'onopen' | 'onstate' | 'onerror' | 'WebSocket' | 'token'>;

type Listener<
  Calls extends CallMapOf<Calls>,
  Pushes extends object,
  K extends keyof ClientEventMap,
> = (this: Client<Calls, Pushes>, ev: ClientEventMap[K]) => unknown;

// The typed event listeners (as the DOM types declare them for its own targets).
export interface Client<Calls extends CallMapOf<Calls> = CallMap, Pushes extends object = PushMap> {
  addEventListener<K extends keyof ClientEventMap>(
    type: K,
    listener: Listener<Calls, Pushes, K>,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  removeEventListener<K extends keyof ClientEventMap>(
    type: K,
    listener: Listener<Calls, Pushes, K>,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void;
}

/**
 * One logical connection to a nubo server, kept open across drops.
 *
 * States ('state' event, `detail.state`): 'connecting', 'open', 'reconnecting' (waiting
 * `detail.delay` ms before attempt `detail.attempt`), 'closed' (after disconnect(), after a
 * refusal (`detail.refused`), or after a drop when reconnect is off). The 'error' event
 * (`detail.error`) reports invalid messages from the server and exceptions in hooks and
 * handlers; the 'auth' event (`detail.answer` or `detail.error`) the answer to `auth`.
 *
 * `Calls` is the map of methods the server answers (see `CallMap`), `Pushes` that of the
 * methods it sends (see `PushMap`).
 */
export class Client<
  Calls extends CallMapOf<Calls> = CallMap,
  Pushes extends object = PushMap,
> extends EventTarget {
  #url: string;
  #opts: Settings;
  #WebSocket: new (url: string) => Socket;
  #ws: Socket | null = null;
  #state: State = 'closed';
  #generation = 0;
  /** The URL of the latest attempt, with its token; null while a token is awaited. */
  #dialed: string | null = null;
  #firstSeq: bigint;
  #nextSeq = 1n;
  #decoder: Decoder | null = null;
  /** Sent calls by sequence number. */
  #pending = new Map<bigint, PendingCall>();
  /** Calls made while not connected, sent once connected and the hooks are done. */
  #waiting: PendingCall[] = [];
  /** Messages for the open connection, sent while the socket's buffer has room. */
  #outbox: (PendingCall | Reply)[] = [];
  #handlers = new Handlers();
  /** Subscribed topics by name. */
  #topics = new Map<string, Subscription>();
  /** The connection whose hooks are done, so that joins may go. */
  #ready = -1;
  #host: TopicHost = {
    join: (sub) => this.#join(sub),
    report: (sub, detail) => this.#recovered(sub, detail),
    fail: (err) => this.#emitError(err),
  };
  #attempt = 0;
  #retryTimer: ReturnType<typeof setTimeout> | undefined = undefined;
  #pumpTimer: ReturnType<typeof setTimeout> | null = null;
  #watchTimer: ReturnType<typeof setInterval> | null = null;
  #lastReceived = 0;
  #probing = false;
  #stopped = true;
  #wake = () => this.#reconnectNow();

  /** @param url WebSocket URL, e.g. 'ws://localhost:8888/ws' */
  constructor(url: string, options: ClientOptions<Calls, Pushes> = {}) {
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
      ...(options as ClientOptions<any, any>),
    };
    this.#firstSeq = BigInt.asUintN(64, BigInt(this.#opts.firstSeq));
    this.#WebSocket = (this.#opts.WebSocket || globalThis.WebSocket) as new (url: string) => Socket;
    if (typeof this.#WebSocket !== 'function') {
      throw new TypeError('nubo: no WebSocket constructor; pass options.WebSocket');
    }
    this.connect();
  }

  /** The current state. */
  get state(): State {
    return this.#state;
  }

  /** The server's URL. */
  get url(): string {
    return this.#url;
  }

  /** Connects again after disconnect() or a refusal; does nothing while connected or trying. */
  connect(): this {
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
   * the connection opens, within its timeout. The body: a string (UTF-8), Uint8Array or
   * ArrayBuffer (raw), or a JSON value; required when the method's spec has one.
   *
   * Resolves with the answer; rejects with a NuboError ('remote' for an error answer,
   * 'timeout', 'aborted', 'disconnected', 'closed'), or a TypeError/RangeError for a bad
   * method or body.
   */
  call<M extends keyof Calls & string>(
    method: M,
    ...args: BodyArgs<Calls[M], [options?: CallOptions]>
  ): Promise<Body<AnswerOf<Calls[M]>>> {
    const [body, options = {}] = args as [unknown, CallOptions?];
    return new Promise((resolve, reject) => {
      if (this.#stopped) throw new NuboError('nubo: client closed', 'closed');
      const { signal } = options;
      if (signal?.aborted) throw abortError(method, signal);
      // Encoded now so that a bad method or body fails here; the seq is set when sent.
      const message = encodeMessage(Cmd.Request, method, body, 0n);
      const onAbort = () => {
        this.#forget(call);
        call.finish(false, abortError(method, signal!));
      };
      const call: PendingCall = {
        message,
        seq: null,
        sentAt: 0,
        timer: undefined,
        finish(ok, value) {
          clearTimeout(call.timer);
          signal?.removeEventListener('abort', onAbort);
          if (ok) resolve(value as Body);
          else reject(value);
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
   * Sends a one-way message to a method of the call map (the server runs it and answers
   * nothing). Returns false (and sends nothing) when not connected or while the socket's
   * buffer is full.
   */
  notify<M extends keyof Calls & string>(method: M, ...args: BodyArgs<Calls[M]>): boolean {
    const bytes = encodeMessage(Cmd.Notify, method, args[0], 0n);
    if (this.#state !== 'open' || this.#outbox.length || this.#full()) return false;
    this.#ws!.send(bytes);
    return true;
  }

  /**
   * Handles messages the server sends with this method. `fn(body, seq, method)` gets a Body,
   * the sequence number (a Number, exact below 2^53), and the method. For a server request
   * the first handler's (awaited) result is the answer, and a thrown error an error answer.
   * Returns a function that removes the handler.
   */
  on<M extends keyof Pushes & string>(
    method: M,
    fn: (body: Body<Pushes[M]>, seq: number, method: M) => unknown,
  ): () => void {
    methodBytes(method);
    if (typeof fn !== 'function') throw new TypeError('nubo: handler must be a function');
    this.#handlers.add(method, fn as Handler);
    return () => this.off(method, fn);
  }

  /** Removes a handler added with on(). */
  off<M extends keyof Pushes & string>(
    method: M,
    fn: (body: Body<Pushes[M]>, seq: number, method: M) => unknown,
  ): void {
    this.#handlers.remove(method, fn as Handler);
  }

  /**
   * Subscribes to a topic with a history: joins it (by default the call `/subscribe` with
   * `{ room: topic }`, see `SubscribeOptions`), then hands `onPublication` every publication
   * of the topic once, in offset order. After a reconnect, or a gap seen live, it joins again
   * from the last position so that the server replays what was missed or says it cannot; each
   * join's result is a 'recovery' event. Resolves with the first join's result; rejects with
   * its error answer (the subscription is then dropped).
   */
  subscribe<T = any>(
    topic: string,
    onPublication: (body: Body<T>, publication: Publication) => unknown,
    options: SubscribeOptions = {},
  ): Promise<RecoveryDetail> {
    return new Promise((resolve, reject) => {
      if (this.#stopped) throw new NuboError('nubo: client closed', 'closed');
      if (this.#topics.has(topic)) throw new TypeError('nubo: already subscribed');
      const sub = new Subscription(topic, onPublication as never, options, this.#host);
      sub.settle = { resolve, reject };
      this.#topics.set(topic, sub);
      this.#join(sub);
    });
  }

  /**
   * Ends a subscription: no more publications reach its handler, and the server is told with
   * `leaveMethod` when connected (its answer is awaited; an error answer rejects).
   */
  async unsubscribe(topic: string): Promise<void> {
    const sub = this.#topics.get(topic);
    if (!sub) return;
    this.#topics.delete(topic);
    sub.dropped();
    sub.settle?.reject(new NuboError('nubo: unsubscribed', 'aborted'));
    sub.settle = undefined;
    const { leaveMethod: leave = '/leave' } = sub.options;
    if (leave !== null && this.#state === 'open') await this.#callAny(leave, topic);
  }

  /**
   * Who is in a topic, on every node: the call `method` (default '/presence') with the topic
   * as its body, whose answer is `{ count, members: [{ id, info }], local }`.
   */
  async presence(topic: string, method = '/presence'): Promise<Presence> {
    return (await this.#callAny(method, topic)).json();
  }

  /** The last position of a subscribed topic: where a rejoin continues from. */
  position(topic: string): Position | undefined {
    const p = this.#topics.get(topic)?.position;
    return p && { ...p };
  }

  /**
   * Closes the connection and stops reconnecting until connect(); waiting calls reject with
   * code 'closed'.
   */
  disconnect(): void {
    if (this.#stopped) return;
    this.#stop(new NuboError('nubo: client closed', 'closed'), { code: 1000, reason: '' });
  }

  /** Same as disconnect(). */
  close(): void {
    this.disconnect();
  }

  #open(): void {
    const generation = ++this.#generation;
    this.#setState({ state: 'connecting', attempt: this.#attempt });
    this.#dialed = null;
    const { token } = this.#opts;
    if (token === undefined) {
      this.#dial(generation, this.#url);
      return;
    }
    let value;
    try {
      value = typeof token === 'function' ? token() : token;
    } catch (err) {
      this.#tokenFailed(generation, err);
      return;
    }
    if (value && typeof (value as Promise<unknown>).then === 'function') {
      (value as Promise<string | null | undefined>).then(
        (t) => generation === this.#generation && this.#dial(generation, withToken(this.#url, t)),
        (err) => this.#tokenFailed(generation, err),
      );
    } else {
      this.#dial(generation, withToken(this.#url, value as string | null | undefined));
    }
  }

  /** A token that could not be had counts as a failed attempt: reported, then retried. */
  #tokenFailed(generation: number, err: unknown): void {
    if (generation !== this.#generation) return;
    this.#emitError(err);
    this.#dropped(generation, { opened: false, code: 1006, reason: '' });
  }

  #dial(generation: number, url: string): void {
    this.#dialed = url;
    let ws: Socket;
    try {
      ws = new this.#WebSocket(url);
    } catch (err: any) {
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
    const info: { opened: boolean; status?: number } = { opened: false, status: undefined };
    ws.onopen = () => {
      if (generation !== this.#generation) return;
      info.opened = true;
      this.#opened(generation);
    };
    ws.onmessage = (ev) => generation === this.#generation && this.#received(ev.data);
    // Browsers say nothing here; Node's ws names the HTTP status of a refused handshake.
    ws.onerror = (ev) => {
      const status = handshakeStatus(ev);
      if (status !== undefined) info.status = status;
    };
    ws.onclose = (ev) =>
      this.#dropped(generation, { ...info, code: ev?.code ?? 1006, reason: ev?.reason ?? '' });
  }

  #opened(generation: number): void {
    this.#attempt = 0;
    this.#nextSeq = this.#firstSeq;
    this.#decoder = new Decoder();
    this.#lastReceived = Date.now();
    this.#setState({ state: 'open' });
    this.#watch(generation);
    this.#prepare(generation);
  }

  /** Runs the hooks of a new connection, then lets the calls made meanwhile go. */
  async #prepare(generation: number): Promise<void> {
    const { auth, onopen, authMethod } = this.#opts;
    const current = () => generation === this.#generation;
    if (auth) {
      try {
        const token = await auth(this);
        if (current() && token !== undefined) {
          const answer = await this.#callAny(authMethod, token);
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
    this.#ready = generation;
    for (const sub of this.#topics.values()) this.#join(sub);
    this.#outbox.push(...this.#waiting.splice(0));
    this.#pump();
  }

  /** A call by a name the map need not list (the hooks' methods). */
  #callAny(method: string, body?: unknown, options?: CallOptions): Promise<Body> {
    return (this as Client<any, any>).call(method, body, options);
  }

  #dropped(generation: number, info: Ending): void {
    if (generation !== this.#generation) return;
    this.#generation++;
    for (const sub of this.#topics.values()) sub.dropped();
    this.#ws = null;
    this.#decoder = null;
    this.#stopTimers();
    const lost = new NuboError('nubo: connection closed', 'disconnected');
    for (const call of this.#pending.values()) call.finish(false, lost);
    this.#pending.clear();
    // Calls not yet sent go out on the next connection; answers belonged to this one.
    this.#waiting.unshift(...this.#outbox.filter((item): item is PendingCall => !!item.message));
    this.#outbox = [];
    const detail: { code: number; reason: string; status?: number } = {
      code: info.code,
      reason: info.reason,
    };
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
    const delay = delayOf(this.#opts, this.#attempt);
    this.#attempt++;
    this.#setState({ state: 'reconnecting', attempt: this.#attempt, delay, ...detail });
    this.#retryTimer = setTimeout(() => this.#open(), delay);
    if (!info.opened && info.status === undefined) this.#probe(detail);
  }

  /**
   * A page cannot see why a handshake failed. Asking the same URL over HTTP tells a server
   * that refuses this page (401, 403) from one that is down or restarting; a cross-origin
   * server without CORS answers nothing readable, and the client keeps retrying.
   */
  async #probe(detail: { code: number; reason: string }): Promise<void> {
    if (this.#probing || typeof globalThis.location !== 'object' || !globalThis.fetch) return;
    // The URL the attempt used, token and all: without it a server that wants one says 401.
    if (this.#dialed === null) return;
    const url = this.#dialed.replace(/^ws/i, 'http');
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

  #reconnectNow(): void {
    if (this.#state !== 'reconnecting') return;
    if (globalThis.document?.visibilityState === 'hidden') return;
    clearTimeout(this.#retryTimer);
    this.#open();
  }

  /** Ends the connection and reconnecting; `err` rejects every call not answered. */
  #stop(
    err: NuboError,
    detail: { code: number; reason: string; status?: number; refused?: string },
  ): void {
    this.#stopped = true;
    for (const sub of this.#topics.values()) sub.dropped();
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
    this.#setState({ state: 'closed', ...detail });
  }

  #stopTimers(): void {
    clearTimeout(this.#pumpTimer ?? undefined);
    clearInterval(this.#watchTimer ?? undefined);
    this.#pumpTimer = this.#watchTimer = null;
  }

  /**
   * Watches an open connection: a call unanswered with nothing received for `silence` ms
   * means the link is dead (a browser hides WebSocket pings, so only messages count), and
   * `keepalive` makes such a call when the connection has been quiet.
   */
  #watch(generation: number): void {
    const { silence, keepalive, keepaliveMethod } = this.#opts;
    const limits = [silence, keepalive].filter((ms) => ms > 0);
    if (!limits.length) return;
    let probing = false;
    this.#watchTimer = setInterval(
      () => {
        const now = Date.now();
        const [oldest] = this.#pending.values();
        if (silence > 0 && oldest && now - Math.max(this.#lastReceived, oldest.sentAt) >= silence) {
          this.#ws!.close(4000, 'silent');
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
          this.#callAny(keepaliveMethod, undefined, { timeout: silence > 0 ? 0 : keepalive })
            .catch(() => {})
            .finally(() => (probing = false));
        }
      },
      Math.max(10, Math.min(...limits) / 4),
    );
  }

  #received(data: unknown): void {
    const generation = this.#generation;
    this.#lastReceived = Date.now();
    let frames;
    try {
      frames = this.#decoder!.push(messageBytes(data));
    } catch (err: any) {
      // The stream cannot be re-synchronised: start over on a new connection.
      this.#emitError(err);
      this.#ws!.close();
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

  #dispatch(msg: Message): void {
    switch (msg.cmd) {
      case Cmd.Response: {
        const call = this.#pending.get(msg.seq);
        if (!call) return; // answered after its timeout
        this.#pending.delete(msg.seq);
        if (msg.isError) call.finish(false, new NuboError(msg.body.text(), 'remote', msg.body));
        else call.finish(true, msg.body);
        return;
      }
      case Cmd.Notify: {
        if (msg.method === PresenceMethod) return this.#presence(msg.body.bytes);
        const body = msg.flags & Flag.Positioned ? this.#topic(msg) : msg.body;
        if (!body) return;
        for (const fn of this.#handlers.of(msg.method)) {
          try {
            fn(body, Number(msg.seq), msg.method);
          } catch (err) {
            this.#emitError(err);
          }
        }
        return;
      }
      case Cmd.Request:
        this.#answer(msg);
        return;
      default:
        this.#emitError(new NuboError(`nubo: invalid cmd [${msg.cmd}]`, 'protocol'));
    }
  }

  /**
   * A topic's publication or state goes to its subscription; one of a topic joined otherwise
   * goes to the method's handlers: its body without the envelope is returned for them.
   */
  #topic(msg: Message): Body | undefined {
    let env;
    let state;
    try {
      env = readEnvelope(msg.method, msg.body.bytes, Number(msg.seq));
      if (msg.method === TopicStateMethod) state = readState(env.body);
    } catch (err) {
      this.#emitError(err);
      return;
    }
    const sub = this.#topics.get(env.topic);
    if (!sub) return new Body(env.body);
    if (state) sub.state(env, state.status, state.missed);
    else sub.deliver(env);
  }

  /** Sends a subscription's join once the connection is ready; one at a time per topic. */
  #join(sub: Subscription): void {
    if (this.#state !== 'open' || this.#ready !== this.#generation) return;
    if (sub.busy) {
      sub.again = true;
      return;
    }
    sub.busy = true;
    const generation = this.#generation;
    const done = (err?: unknown) => {
      // A join lost with its connection is sent again on the next one.
      if (generation !== this.#generation || this.#topics.get(sub.topic) !== sub) return;
      const again = sub.again;
      sub.busy = sub.again = false;
      if (err === undefined) {
        if (again) this.#join(sub);
        return;
      }
      // A backfill waiting for this join is given up with it.
      sub.dropped();
      if (!sub.settle) return this.#emitError(err);
      this.#topics.delete(sub.topic);
      sub.settle.reject(err);
      sub.settle = undefined;
    };
    try {
      this.#callAny(sub.options.method ?? '/subscribe', sub.request()).then(() => done(), done);
    } catch (err) {
      done(err);
    }
  }

  /** A presence event: to the topic's `onPresence`, then as a 'presence' event. */
  #presence(data: Uint8Array): void {
    try {
      const detail = readPresence(data);
      this.#topics.get(detail.topic)?.options.onPresence?.(detail);
      this.dispatchEvent(new CustomEvent('presence', { detail }));
    } catch (err) {
      this.#emitError(err);
    }
  }

  #recovered(sub: Subscription, detail: RecoveryDetail): void {
    sub.settle?.resolve(detail);
    sub.settle = undefined;
    try {
      sub.options.onRecovery?.(detail);
    } catch (err) {
      this.#emitError(err);
    }
    this.dispatchEvent(new CustomEvent('recovery', { detail }));
  }

  async #answer(req: Message): Promise<void> {
    const generation = this.#generation;
    const [fn] = this.#handlers.of(req.method);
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
    } catch (err: any) {
      this.#emitError(err);
      bytes = encodeMessage(Cmd.Response, req.method, err.message, req.seq, flags | Flag.Error);
    }
    this.#outbox.push({ bytes });
    this.#pump();
  }

  #enqueue(call: PendingCall): void {
    this.#outbox.push(call);
    this.#pump();
  }

  #full(): boolean {
    return this.#ws!.bufferedAmount > this.#opts.maxBuffered;
  }

  /**
   * Sends queued messages while the socket has room. Browsers tell of no drain, so a full
   * buffer is looked at again shortly.
   */
  #pump(): void {
    clearTimeout(this.#pumpTimer ?? undefined);
    this.#pumpTimer = null;
    while (this.#outbox.length && this.#state === 'open') {
      if (this.#full()) {
        this.#pumpTimer = setTimeout(() => this.#pump(), 20);
        return;
      }
      const item = this.#outbox.shift()!;
      if (!item.message) {
        this.#ws!.send(item.bytes);
        continue;
      }
      const seq = this.#nextSeq;
      item.seq = seq;
      item.sentAt = Date.now();
      this.#nextSeq = BigInt.asUintN(64, seq + 1n);
      this.#pending.set(seq, item);
      new DataView(item.message.buffer, item.message.byteOffset).setBigUint64(8, seq, true);
      this.#ws!.send(item.message);
    }
  }

  /** Takes a call that has not been answered out of every queue. */
  #forget(call: PendingCall): void {
    if (call.seq !== null) {
      this.#pending.delete(call.seq);
      return;
    }
    for (const queue of [this.#waiting, this.#outbox]) {
      const i = queue.indexOf(call);
      if (i >= 0) queue.splice(i, 1);
    }
  }

  #setState(detail: StateDetail): void {
    const { state } = detail;
    if (this.#state === state && state !== 'connecting') return;
    this.#state = state;
    if (this.#opts.onstate) {
      try {
        this.#opts.onstate(state, detail);
      } catch (err) {
        this.#emitError(err);
      }
    }
    this.dispatchEvent(new CustomEvent('state', { detail }));
  }

  #emitError(error: unknown): void {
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

/** `url` with `token` as its `token` query parameter; `url` itself for an empty token. */
function withToken(url: string, token: string | null | undefined): string {
  if (!token) return url;
  try {
    const u = new URL(url);
    u.searchParams.set('token', token);
    return u.toString();
  } catch {
    return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
  }
}

/**
 * Opens a client. Without a URL, uses "/ws" on the page's own host. `Calls` and `Pushes` are
 * the method maps that type its calls and handlers.
 */
export function connect<Calls extends CallMapOf<Calls> = CallMap, Pushes extends object = PushMap>(
  url?: string | null,
  options?: ClientOptions<Calls, Pushes>,
): Client<Calls, Pushes> {
  if (url === undefined || url === null) {
    const loc = globalThis.location;
    if (!loc) throw new TypeError('nubo: connect needs a URL outside a page');
    url = `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
  }
  return new Client<Calls, Pushes>(url, options);
}
