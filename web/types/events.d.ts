import type { Body } from './body.js';
import type { PresenceDetail, RecoveryDetail } from './topics.js';
export type State = 'connecting' | 'open' | 'reconnecting' | 'closed';
/**
 * Details of a 'state' event. `code` and `reason` are those of the close that ended the last
 * connection (1006: it ended without a close frame, or never opened); `status` the HTTP status
 * of a refused handshake where the platform reports it; `refused` says why the client stopped
 * reconnecting; `delay` and `attempt` tell when the next attempt runs. Every field can be read
 * whatever the state; checking `state` narrows to the fields that state has.
 */
export type StateDetail = (NoClose & {
    state: 'connecting';
    attempt: number;
    delay?: undefined;
}) | (NoClose & {
    state: 'open';
    attempt?: undefined;
    delay?: undefined;
}) | (Close & {
    state: 'reconnecting';
    attempt: number;
    delay: number;
    refused?: undefined;
}) | (Close & {
    state: 'closed';
    attempt?: undefined;
    delay?: undefined;
    refused?: string;
});
interface Close {
    code: number;
    reason: string;
    status?: number;
}
interface NoClose {
    code?: undefined;
    reason?: undefined;
    status?: undefined;
    refused?: undefined;
}
/** Details of an 'auth' event: the answer to the `auth` hook's call, or why it failed. */
export type AuthDetail<Answer = any> = {
    answer: Body<Answer>;
    error?: undefined;
} | {
    error: unknown;
    answer?: undefined;
};
/** Details of an 'error' event: an invalid message, or an exception in a hook or handler. */
export interface ErrorDetail {
    error: unknown;
}
/** Event name to event, for `addEventListener`. */
export interface ClientEventMap {
    state: CustomEvent<StateDetail>;
    auth: CustomEvent<AuthDetail>;
    error: CustomEvent<ErrorDetail>;
    recovery: CustomEvent<RecoveryDetail>;
    presence: CustomEvent<PresenceDetail>;
}
export {};
