export declare const utf8Decoder: TextDecoder;
/** A received body: raw bytes with decoders for text and JSON. `T` is the JSON value it holds. */
export declare class Body<T = any> {
    /** The raw bytes. */
    bytes: Uint8Array;
    constructor(bytes: Uint8Array);
    /** Number of bytes. */
    get size(): number;
    /** The bytes decoded as UTF-8. */
    text(): string;
    /**
     * The bytes parsed as JSON. An empty body is no JSON value: it throws a SyntaxError that
     * says so rather than "Unexpected end of JSON input".
     */
    json(): T;
    /** Decodes as 'text', 'json' or 'bytes'. */
    as(kind: 'text'): string;
    as(kind: 'json'): T;
    as(kind: 'bytes'): Uint8Array;
    as(kind: 'text' | 'json' | 'bytes'): string | T | Uint8Array;
}
