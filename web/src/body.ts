export const utf8Decoder = new TextDecoder();

/** A received body: raw bytes with decoders for text and JSON. `T` is the JSON value it holds. */
export class Body<T = any> {
  /** The raw bytes. */
  bytes: Uint8Array;

  constructor(bytes: Uint8Array) {
    this.bytes = bytes;
  }

  /** Number of bytes. */
  get size(): number {
    return this.bytes.length;
  }

  /** The bytes decoded as UTF-8. */
  text(): string {
    return utf8Decoder.decode(this.bytes);
  }

  /**
   * The bytes parsed as JSON. An empty body is no JSON value: it throws a SyntaxError that
   * says so rather than "Unexpected end of JSON input".
   */
  json(): T {
    if (this.bytes.length === 0) throw new SyntaxError('nubo: the body is empty, not JSON');
    return JSON.parse(this.text());
  }

  /** Decodes as 'text', 'json' or 'bytes'. */
  as(kind: 'text'): string;
  as(kind: 'json'): T;
  as(kind: 'bytes'): Uint8Array;
  as(kind: 'text' | 'json' | 'bytes'): string | T | Uint8Array;
  as(kind: 'text' | 'json' | 'bytes'): string | T | Uint8Array {
    if (kind === 'text') return this.text();
    if (kind === 'json') return this.json();
    if (kind === 'bytes') return this.bytes;
    throw new TypeError(`nubo: unknown body decoding '${kind}'`);
  }
}
