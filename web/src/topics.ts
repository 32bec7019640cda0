// Positioned topics: the envelope the server puts around a topic's publications, and the
// position each subscription keeps so that a rejoin continues where it left off.
import { Body, utf8Decoder } from './body.js';
import { NuboError } from './errors.js';

/** Method of the state notify that answers every positioned join. */
export const TopicStateMethod = '/nubo.topic';

/** Where a member is in a topic's stream: the last offset it has and the stream's epoch. */
export interface Position {
  offset: number;
  epoch: string;
}

/** A publication's place: its topic, offset, epoch and method. */
export interface Publication extends Position {
  topic: string;
  method: string;
}

export type JoinStatus = 'fresh' | 'recovered' | 'not recovered';

/**
 * Details of a 'recovery' event, one per join the server answers. `recovered`: what was
 * missed since the last position (`missed` publications) was delivered; 'not recovered': the
 * history could not cover the gap, so reload the topic's state from its source; 'fresh': a
 * first join (`missed` then counts the publications from before it, see `history`).
 */
export interface RecoveryDetail extends Position {
  topic: string;
  status: JoinStatus;
  recovered: boolean;
  missed: number;
}

/** Method of the notify that tells a watching member who came or went. */
export const PresenceMethod = '/nubo.presence';

/** A member of a topic: `id` names its connection, `info` is what the application calls it. */
export interface Member {
  id: string;
  info: string;
}

/**
 * Details of a 'presence' event: `member` came ('join') or went ('leave'); or 'stale': some
 * events may have been missed (the server's link to its other nodes came back), so ask
 * `presence()` again.
 */
export type PresenceDetail =
  | { topic: string; kind: 'join' | 'leave'; member: Member }
  | { topic: string; kind: 'stale'; member?: undefined };

/** Who is in a topic: `count` in all, up to the server's limit listed; `local`: this node's only. */
export interface Presence {
  count: number;
  members: Member[];
  local: boolean;
}

/** Reads a presence notify's body: topic, kind, id (each length first), then the info. */
export function readPresence(data: Uint8Array): PresenceDetail {
  const tl = data[0];
  const il = data[2 + tl];
  const kind = (['leave', 'join', 'stale'] as const)[data[1 + tl]];
  const text = (from: number, to?: number) => utf8Decoder.decode(data.subarray(from, to));
  if (!kind || !(data.length >= 3 + tl + il)) {
    throw new NuboError('nubo: invalid presence event', 'protocol');
  }
  const topic = text(1, 1 + tl);
  return kind === 'stale'
    ? { topic, kind }
    : { topic, kind, member: { id: text(3 + tl, 3 + tl + il), info: text(3 + tl + il) } };
}

export interface SubscribeOptions {
  /** Method of the join (default '/subscribe'). */
  method?: string;
  /**
   * Body of the join from the topic and the last position (none on a first join). Default:
   * `{ room: topic, offset, epoch }`, the position's fields only when there is one.
   */
  body?: (topic: string, position: Position | undefined) => unknown;
  /** Method that leaves the topic, with the topic as its body (default '/leave'); null: none. */
  leaveMethod?: string | null;
  /** On the first join, also deliver up to this many publications from before it (default 0). */
  history?: number;
  /** Called with the result of every join, as the 'recovery' event. */
  onRecovery?: (detail: RecoveryDetail) => void;
  /**
   * Hear who comes and goes: the default body asks for it (`presence: true`), and each
   * comer and goer is a 'presence' event and a call of `onPresence`.
   */
  presence?: boolean;
  onPresence?: (detail: PresenceDetail) => void;
}

/** A positioned message read: the topic, epoch, offset (the header's sequence) and body. */
export interface Envelope {
  method: string;
  topic: string;
  epoch: string;
  offset: number;
  body: Uint8Array;
}

/** Reads the envelope prefix (topic length, topic, epoch length, epoch) of a body. */
export function readEnvelope(method: string, data: Uint8Array, offset: number): Envelope {
  // Past the end a length reads as undefined, and the test fails on NaN.
  const tl = data[0];
  const el = data[1 + tl];
  if (!(data.length >= 2 + tl + el)) {
    throw new NuboError('nubo: invalid envelope', 'protocol');
  }
  return {
    method,
    topic: utf8Decoder.decode(data.subarray(1, 1 + tl)),
    epoch: utf8Decoder.decode(data.subarray(2 + tl, 2 + tl + el)),
    offset,
    body: data.subarray(2 + tl + el),
  };
}

/** The status byte and count of a state notify's body (after its envelope). */
export function readState(body: Uint8Array): { status: JoinStatus; missed: number } {
  const status = (['fresh', 'recovered', 'not recovered'] as const)[
    body.length === 9 ? body[0] : 3
  ];
  if (!status) throw new NuboError('nubo: invalid envelope', 'protocol');
  const view = new DataView(body.buffer, body.byteOffset + 1, 8);
  return { status, missed: Number(view.getBigUint64(0, true)) };
}

export type PublicationHandler = (body: Body, publication: Publication) => unknown;

/** What the client gives a subscription: joining, and where to report. */
export interface TopicHost {
  join(sub: Subscription): void;
  report(sub: Subscription, detail: RecoveryDetail): void;
  fail(error: unknown): void;
}

/**
 * One subscribed topic. Publications reach the handler in offset order, each once: a
 * duplicate (offset at or below the last) is dropped, a jump past the next offset rejoins
 * from the last one so that the server fills the gap from its history or says it cannot.
 */
export class Subscription {
  /** The last offset delivered (or the position joined at) and its epoch. */
  position: Position | undefined = undefined;
  /** Settles subscribe()'s promise: at the first join's result, or its error. */
  settle: { resolve(d: RecoveryDetail): void; reject(e: unknown): void } | undefined;
  /** A join is on its way (`busy`); `again`: another is due once it is answered. */
  busy = false;
  again = false;
  /** While the publications from before the first join are asked for: those held meanwhile. */
  #held: Envelope[] | null = null;
  #from = 0;

  constructor(
    readonly topic: string,
    readonly handler: PublicationHandler,
    readonly options: SubscribeOptions,
    readonly host: TopicHost,
  ) {}

  /** The join's body for the current position. */
  request(): unknown {
    const at = this.position;
    const p = at && { offset: this.#held ? this.#from : at.offset, epoch: at.epoch };
    const { body, presence } = this.options;
    return body ? body(this.topic, p) : { room: this.topic, ...p, ...(presence && { presence }) };
  }

  /** A state notify: where the member now is. */
  state(env: Envelope, status: JoinStatus, missed: number): void {
    const at = env.offset;
    const pos = this.position;
    const same = env.epoch === pos?.epoch;
    const held = this.#held;
    this.#held = null;
    if (held && same) {
      if (status === 'recovered') {
        // The replay that follows covers what was held.
        pos.offset = at;
        return this.#report('fresh', missed);
      }
      // No history that far back: what came live since the first join is all there is.
      this.#report('fresh', 0);
      for (const e of held) this.deliver(e);
      return;
    }
    if (status === 'recovered' && same) {
      if (at > pos.offset) pos.offset = at;
    } else {
      this.position = { offset: at, epoch: env.epoch };
    }
    const wanted = this.options.history ?? 0;
    if (status === 'fresh' && wanted > 0 && at > 0) {
      // Ask again from further back; what arrives live meanwhile waits for the answer.
      this.#held = [];
      this.#from = Math.max(0, at - wanted);
      this.host.join(this);
      return;
    }
    this.#report(status, missed);
  }

  /** A publication of this topic. */
  deliver(env: Envelope): void {
    if (this.#held) {
      this.#held.push(env);
      return;
    }
    const pos = this.position;
    if (!pos) return; // before the join's state: the state notify precedes, so not expected
    if (env.epoch !== pos.epoch || env.offset > pos.offset + 1) {
      this.host.join(this);
      return;
    }
    if (env.offset <= pos.offset) return;
    pos.offset = env.offset;
    try {
      this.handler(new Body(env.body), {
        topic: this.topic,
        offset: env.offset,
        epoch: env.epoch,
        method: env.method,
      });
    } catch (err) {
      this.host.fail(err);
    }
  }

  /**
   * The connection ended, or a join failed. A backfill not answered is given up (the first
   * join stands, as the result): the next join continues from its position, so nothing after
   * it is skipped.
   */
  dropped(): void {
    const held = this.#held;
    this.#held = null;
    this.busy = this.again = false;
    if (held) this.#report('fresh', 0);
  }

  #report(status: JoinStatus, missed: number): void {
    this.host.report(this, {
      topic: this.topic,
      status,
      recovered: status === 'recovered',
      missed,
      ...this.position!,
    });
  }
}
