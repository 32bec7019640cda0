export { Body } from './body.js';
export { NuboError, type ErrorCode } from './errors.js';
export { Client, connect, type ClientOptions } from './client.js';
export type { AnswerOf, BodyArgs, CallMap, CallMapOf, CallOptions, CallSpec, PushMap, } from './calls.js';
export type { AuthDetail, ClientEventMap, ErrorDetail, State, StateDetail } from './events.js';
export type { JoinStatus, Member, Position, Presence, PresenceDetail, Publication, RecoveryDetail, SubscribeOptions, } from './topics.js';
export as namespace nubo;
