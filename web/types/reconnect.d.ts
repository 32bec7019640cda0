/** Close codes after which reconnecting would only be refused again. */
export declare const NoRetryCodes: readonly number[];
/** How a connection ended. */
export interface Ending {
    opened: boolean;
    code: number;
    reason: string;
    status?: number;
}
/** Why a lost connection is not worth retrying, or undefined. */
export declare function refusalOf(info: {
    code: number;
    reason: string;
    status?: number;
}, noRetry: readonly number[]): string | undefined;
export interface Backoff {
    minDelay: number;
    maxDelay: number;
    factor: number;
    jitter: number;
}
/** The delay before the attempt after `failed` failed ones. */
export declare function delayOf({ minDelay, maxDelay, factor, jitter }: Backoff, failed: number): number;
/** The HTTP status of a refused handshake, where the error names it (Node's ws does). */
export declare function handshakeStatus(ev: any): number | undefined;
