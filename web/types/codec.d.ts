import { Body } from './body.js';
import { NuboError } from './errors.js';
export { Body, NuboError };
/** Length of the fixed message header. */
export declare const HeadLen = 16;
/** Longest method name in bytes. */
export declare const MaxMethodLen = 127;
/** Largest value of the header's length field (method + body). */
export declare const MaxBodyLen = 67108848;
/** Message commands (header byte 5). */
export declare const Cmd: Readonly<{
    readonly None: 0;
    readonly Request: 1;
    readonly Response: 2;
    readonly Notify: 3;
}>;
/** Header flag bits (byte 6). */
export declare const Flag: Readonly<{
    readonly Error: 1;
    readonly Async: 2;
    readonly Positioned: 4;
}>;
/** A method name as UTF-8 bytes; it must be 1 to 127 bytes long. */
export declare function methodBytes(method: string): Uint8Array;
/**
 * Body bytes of a value: strings as UTF-8 (no quotes), bytes as they are, an Error as its
 * message, nothing for undefined/null, JSON for anything else.
 */
export declare function bodyBytes(value: unknown): Uint8Array;
/** Builds one message; `seq` is an unsigned 64-bit sequence number, `flags` bits of `Flag`. */
export declare function encodeMessage(cmd: number, method: string, body: unknown, seq: bigint | number, flags?: number): Uint8Array;
/** One received message. */
export declare class Message {
    cmd: number;
    flags: number;
    seq: bigint;
    method: string;
    body: Body;
    constructor(cmd: number, flags: number, seq: bigint, method: string, body: Body);
    get isError(): boolean;
    get isAsync(): boolean;
}
/**
 * Reads one whole message (as cut by `Decoder`). Throws a 'protocol' NuboError when its
 * method length is outside 1..127 or does not fit in the message.
 */
export declare function decodeMessage(frame: Uint8Array): Message;
/**
 * Cuts a byte stream into messages by the header's length field alone, however the
 * transport splits it: a chunk may hold several messages, a message may span many chunks.
 */
export declare class Decoder {
    #private;
    /**
     * Adds received bytes; returns every message completed by them, in order. Throws a
     * 'protocol' NuboError when a length field exceeds the engine's limit; the stream is
     * then unusable.
     */
    push(chunk: Uint8Array): Uint8Array[];
    /** Bytes of an incomplete message held back. */
    get buffered(): number;
}
/** Bytes of a WebSocket message event's data (text frames count as their UTF-8 bytes). */
export declare function messageBytes(data: unknown): Uint8Array;
