import type { Body } from './body.js';
/**
 * What ended a call or the connection:
 * - 'remote': the server answered with an error (`message` is its text, `body` the raw answer)
 * - 'timeout': no answer within the call's timeout
 * - 'aborted': the call's AbortSignal fired (`cause` is its reason)
 * - 'disconnected': the connection dropped while the call waited
 * - 'closed': disconnect() was called, or the server refused the connection
 * - 'protocol': the server sent something that is not a valid message
 */
export type ErrorCode = 'remote' | 'timeout' | 'aborted' | 'disconnected' | 'closed' | 'protocol';
/** Error of a call or of the connection; `code` tells which. */
export declare class NuboError extends Error {
    code: ErrorCode;
    /** The error answer, for code 'remote'. */
    body?: Body<unknown>;
    constructor(message: string, code: ErrorCode, body?: Body<unknown>);
}
