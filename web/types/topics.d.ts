import { Body } from './body.js';
/** Method of the state notify that answers every positioned join. */
export declare const TopicStateMethod = "/nubo.topic";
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
export declare const PresenceMethod = "/nubo.presence";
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
export type PresenceDetail = {
    topic: string;
    kind: 'join' | 'leave';
    member: Member;
} | {
    topic: string;
    kind: 'stale';
    member?: undefined;
};
/** Who is in a topic: `count` in all, up to the server's limit listed; `local`: this node's only. */
export interface Presence {
    count: number;
    members: Member[];
    local: boolean;
}
/** Reads a presence notify's body: topic, kind, id (each length first), then the info. */
export declare function readPresence(data: Uint8Array): PresenceDetail;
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
export declare function readEnvelope(method: string, data: Uint8Array, offset: number): Envelope;
/** The status byte and count of a state notify's body (after its envelope). */
export declare function readState(body: Uint8Array): {
    status: JoinStatus;
    missed: number;
};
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
export declare class Subscription {
    #private;
    readonly topic: string;
    readonly handler: PublicationHandler;
    readonly options: SubscribeOptions;
    readonly host: TopicHost;
    /** The last offset delivered (or the position joined at) and its epoch. */
    position: Position | undefined;
    /** Settles subscribe()'s promise: at the first join's result, or its error. */
    settle: {
        resolve(d: RecoveryDetail): void;
        reject(e: unknown): void;
    } | undefined;
    /** A join is on its way (`busy`); `again`: another is due once it is answered. */
    busy: boolean;
    again: boolean;
    constructor(topic: string, handler: PublicationHandler, options: SubscribeOptions, host: TopicHost);
    /** The join's body for the current position. */
    request(): unknown;
    /** A state notify: where the member now is. */
    state(env: Envelope, status: JoinStatus, missed: number): void;
    /** A publication of this topic. */
    deliver(env: Envelope): void;
    /**
     * The connection ended, or a join failed. A backfill not answered is given up (the first
     * join stands, as the result): the next join continues from its position, so nothing after
     * it is skipped.
     */
    dropped(): void;
}
