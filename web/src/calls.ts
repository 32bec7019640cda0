// Calls: the typed method map, and the record a call keeps until its answer.
import { NuboError } from './errors.js';

/** One method of a call map: its request body and the JSON value of its answer. */
export type CallSpec = { body?: unknown; answer?: unknown };

/**
 * The methods a server answers, for typed calls, e.g.
 * `{ '/auth': { body: string; answer: 0 | 1 }; '/ping': { answer: string } }`. A method whose
 * spec has `body` must be called with one (unless it is optional, `body?:`); one without `body`
 * takes none. A `type` or an `interface` will do. This is the untyped default.
 */
export type CallMap = { [method: string]: { body?: any; answer?: any } };

/** What a type parameter for the call map must be: every method a `CallSpec`. */
export type CallMapOf<Calls> = { [M in keyof Calls]: CallSpec };

/** The methods the server pushes, each to the JSON value of its body: `{ '/notify': string }`. */
export type PushMap = { [method: string]: any };

export interface CallOptions {
  /** Timeout in ms (default: the client's; 0 or Infinity: none). */
  timeout?: number;
  /** Aborts the call; it then rejects with code 'aborted'. */
  signal?: AbortSignal;
}

/** The body arguments a method's spec asks for, followed by `Rest`. */
export type BodyArgs<Spec, Rest extends unknown[] = []> = 'body' extends keyof Spec
  ? {} extends Pick<Spec, 'body' & keyof Spec>
    ? [body?: Spec['body' & keyof Spec], ...Rest]
    : [body: Spec['body' & keyof Spec], ...Rest]
  : [body?: undefined, ...Rest];

/** The JSON value of a method's answer (unknown when its spec does not say). */
export type AnswerOf<Spec> = 'answer' extends keyof Spec
  ? Exclude<Spec['answer' & keyof Spec], undefined>
  : unknown;

/** A call on its way: encoded at once, numbered when sent, finished once. */
export interface PendingCall {
  message: Uint8Array;
  seq: bigint | null;
  sentAt: number;
  timer?: ReturnType<typeof setTimeout>;
  finish(ok: boolean, value: unknown): void;
}

/** An answer to a server's request, waiting for room in the socket. */
export interface Reply {
  bytes: Uint8Array;
  message?: undefined;
}

/** Milliseconds, or undefined for "no limit" (0, Infinity, negative). */
export function limitOf(timeout: number): number | undefined {
  return Number.isFinite(timeout) && timeout > 0 ? timeout : undefined;
}

export function abortError(method: string, signal: AbortSignal): NuboError {
  const err = new NuboError(`nubo: ${method}: aborted`, 'aborted');
  err.cause = signal.reason;
  return err;
}
