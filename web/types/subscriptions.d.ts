import type { Body } from './body.js';
export type Handler = (body: Body, seq: number, method: string) => unknown;
export declare class Handlers {
    #private;
    add(method: string, fn: Handler): void;
    remove(method: string, fn: Handler): void;
    /** The handlers of a method, as a copy that handlers may change meanwhile. */
    of(method: string): Handler[];
}
