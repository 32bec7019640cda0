import { Body } from './body.js';
import { type AnswerOf, type BodyArgs, type CallMap, type CallMapOf, type CallOptions, type PushMap } from './calls.js';
import type { ClientEventMap, State, StateDetail } from './events.js';
import { type Position, type Presence, type Publication, type RecoveryDetail, type SubscribeOptions } from './topics.js';
export interface ClientOptions<Calls extends CallMapOf<Calls> = CallMap, Pushes extends object = PushMap> {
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
type Listener<Calls extends CallMapOf<Calls>, Pushes extends object, K extends keyof ClientEventMap> = (this: Client<Calls, Pushes>, ev: ClientEventMap[K]) => unknown;
export interface Client<Calls extends CallMapOf<Calls> = CallMap, Pushes extends object = PushMap> {
    addEventListener<K extends keyof ClientEventMap>(type: K, listener: Listener<Calls, Pushes, K>, options?: boolean | AddEventListenerOptions): void;
    addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
    removeEventListener<K extends keyof ClientEventMap>(type: K, listener: Listener<Calls, Pushes, K>, options?: boolean | EventListenerOptions): void;
    removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | EventListenerOptions): void;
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
export declare class Client<Calls extends CallMapOf<Calls> = CallMap, Pushes extends object = PushMap> extends EventTarget {
    #private;
    /** @param url WebSocket URL, e.g. 'ws://localhost:8888/ws' */
    constructor(url: string, options?: ClientOptions<Calls, Pushes>);
    /** The current state. */
    get state(): State;
    /** The server's URL. */
    get url(): string;
    /** Connects again after disconnect() or a refusal; does nothing while connected or trying. */
    connect(): this;
    /**
     * Calls a method and waits for its answer. A call made while not connected is sent once
     * the connection opens, within its timeout. The body: a string (UTF-8), Uint8Array or
     * ArrayBuffer (raw), or a JSON value; required when the method's spec has one.
     *
     * Resolves with the answer; rejects with a NuboError ('remote' for an error answer,
     * 'timeout', 'aborted', 'disconnected', 'closed'), or a TypeError/RangeError for a bad
     * method or body.
     */
    call<M extends keyof Calls & string>(method: M, ...args: BodyArgs<Calls[M], [options?: CallOptions]>): Promise<Body<AnswerOf<Calls[M]>>>;
    /**
     * Sends a one-way message to a method of the call map (the server runs it and answers
     * nothing). Returns false (and sends nothing) when not connected or while the socket's
     * buffer is full.
     */
    notify<M extends keyof Calls & string>(method: M, ...args: BodyArgs<Calls[M]>): boolean;
    /**
     * Handles messages the server sends with this method. `fn(body, seq, method)` gets a Body,
     * the sequence number (a Number, exact below 2^53), and the method. For a server request
     * the first handler's (awaited) result is the answer, and a thrown error an error answer.
     * Returns a function that removes the handler.
     */
    on<M extends keyof Pushes & string>(method: M, fn: (body: Body<Pushes[M]>, seq: number, method: M) => unknown): () => void;
    /** Removes a handler added with on(). */
    off<M extends keyof Pushes & string>(method: M, fn: (body: Body<Pushes[M]>, seq: number, method: M) => unknown): void;
    /**
     * Subscribes to a topic with a history: joins it (by default the call `/subscribe` with
     * `{ room: topic }`, see `SubscribeOptions`), then hands `onPublication` every publication
     * of the topic once, in offset order. After a reconnect, or a gap seen live, it joins again
     * from the last position so that the server replays what was missed or says it cannot; each
     * join's result is a 'recovery' event. Resolves with the first join's result; rejects with
     * its error answer (the subscription is then dropped).
     */
    subscribe<T = any>(topic: string, onPublication: (body: Body<T>, publication: Publication) => unknown, options?: SubscribeOptions): Promise<RecoveryDetail>;
    /**
     * Ends a subscription: no more publications reach its handler, and the server is told with
     * `leaveMethod` when connected (its answer is awaited; an error answer rejects).
     */
    unsubscribe(topic: string): Promise<void>;
    /**
     * Who is in a topic, on every node: the call `method` (default '/presence') with the topic
     * as its body, whose answer is `{ count, members: [{ id, info }], local }`.
     */
    presence(topic: string, method?: string): Promise<Presence>;
    /** The last position of a subscribed topic: where a rejoin continues from. */
    position(topic: string): Position | undefined;
    /**
     * Closes the connection and stops reconnecting until connect(); waiting calls reject with
     * code 'closed'.
     */
    disconnect(): void;
    /** Same as disconnect(). */
    close(): void;
}
/**
 * Opens a client. Without a URL, uses "/ws" on the page's own host. `Calls` and `Pushes` are
 * the method maps that type its calls and handlers.
 */
export declare function connect<Calls extends CallMapOf<Calls> = CallMap, Pushes extends object = PushMap>(url?: string | null, options?: ClientOptions<Calls, Pushes>): Client<Calls, Pushes>;
export {};
