// The message format: a 16-byte little-endian header, the method, the body; and the cutting
// of a byte stream into messages.
import { Body, utf8Decoder } from './body.js';
import { NuboError } from './errors.js';

export { Body, NuboError };

/** Length of the fixed message header. */
export const HeadLen = 16;
/** Longest method name in bytes. */
export const MaxMethodLen = 127;
/** Largest value of the header's length field (method + body). */
export const MaxBodyLen = 67108848;
/** Message commands (header byte 5). */
export const Cmd = Object.freeze({ None: 0, Request: 1, Response: 2, Notify: 3 } as const);
/** Header flag bits (byte 6). */
export const Flag = Object.freeze({ Error: 1, Async: 2, Positioned: 4 } as const);

const utf8Encoder = new TextEncoder();
const emptyBytes = new Uint8Array(0);

/** A method name as UTF-8 bytes; it must be 1 to 127 bytes long. */
export function methodBytes(method: string): Uint8Array {
  if (typeof method !== 'string') throw new TypeError('nubo: method must be a string');
  const bytes = utf8Encoder.encode(method);
  if (bytes.length < 1 || bytes.length > MaxMethodLen) {
    throw new RangeError(`nubo: method must be 1 to ${MaxMethodLen} bytes, got ${bytes.length}`);
  }
  return bytes;
}

/**
 * Body bytes of a value: strings as UTF-8 (no quotes), bytes as they are, an Error as its
 * message, nothing for undefined/null, JSON for anything else.
 */
export function bodyBytes(value: unknown): Uint8Array {
  if (value === undefined || value === null) return emptyBytes;
  if (typeof value === 'string') return utf8Encoder.encode(value);
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  if (value instanceof Body) return value.bytes;
  if (value instanceof Error) return utf8Encoder.encode(value.message);
  const json = JSON.stringify(value);
  if (json === undefined) throw new TypeError(`nubo: cannot encode a ${typeof value} as a body`);
  return utf8Encoder.encode(json);
}

/** Builds one message; `seq` is an unsigned 64-bit sequence number, `flags` bits of `Flag`. */
export function encodeMessage(
  cmd: number,
  method: string,
  body: unknown,
  seq: bigint | number,
  flags = 0,
): Uint8Array {
  const m = methodBytes(method);
  const b = bodyBytes(body);
  const bodyLen = m.length + b.length;
  if (bodyLen > MaxBodyLen) {
    throw new RangeError(`nubo: message too large (${bodyLen} > ${MaxBodyLen} bytes)`);
  }
  const out = new Uint8Array(HeadLen + bodyLen);
  const view = new DataView(out.buffer);
  view.setUint32(0, bodyLen, true);
  out[5] = cmd;
  out[6] = flags;
  out[7] = m.length;
  view.setBigUint64(8, BigInt.asUintN(64, BigInt(seq)), true);
  out.set(m, HeadLen);
  out.set(b, HeadLen + m.length);
  return out;
}

/** One received message. */
export class Message {
  constructor(
    public cmd: number,
    public flags: number,
    public seq: bigint,
    public method: string,
    public body: Body,
  ) {}
  get isError(): boolean {
    return (this.flags & Flag.Error) !== 0;
  }
  get isAsync(): boolean {
    return (this.flags & Flag.Async) !== 0;
  }
}

/**
 * Reads one whole message (as cut by `Decoder`). Throws a 'protocol' NuboError when its
 * method length is outside 1..127 or does not fit in the message.
 */
export function decodeMessage(frame: Uint8Array): Message {
  if (frame.length < HeadLen)
    throw new NuboError('nubo: message shorter than its header', 'protocol');
  const methodLen = frame[7];
  if (methodLen < 1 || methodLen > MaxMethodLen || HeadLen + methodLen > frame.length) {
    throw new NuboError(`nubo: invalid method length ${methodLen}`, 'protocol');
  }
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  const method = utf8Decoder.decode(frame.subarray(HeadLen, HeadLen + methodLen));
  return new Message(
    frame[5],
    frame[6],
    view.getBigUint64(8, true),
    method,
    new Body(frame.subarray(HeadLen + methodLen)),
  );
}

/**
 * Cuts a byte stream into messages by the header's length field alone, however the
 * transport splits it: a chunk may hold several messages, a message may span many chunks.
 */
export class Decoder {
  #buf: Uint8Array = emptyBytes;
  #start = 0;
  #end = 0;

  /**
   * Adds received bytes; returns every message completed by them, in order. Throws a
   * 'protocol' NuboError when a length field exceeds the engine's limit; the stream is
   * then unusable.
   */
  push(chunk: Uint8Array): Uint8Array[] {
    const frames: Uint8Array[] = [];
    let rest = chunk;
    if (this.#start === this.#end) {
      // Nothing buffered: cut whole messages straight out of the chunk.
      let off = 0;
      for (let len; (len = frameLength(chunk, off)) > 0 && off + len <= chunk.length; off += len) {
        frames.push(chunk.subarray(off, off + len));
      }
      rest = chunk.subarray(off);
      if (rest.length === 0) return frames;
    }
    this.#append(rest);
    for (
      let len;
      (len = frameLength(this.#buf, this.#start, this.#end)) > 0 && this.#start + len <= this.#end;
    ) {
      // A copy, so that the body outlives later reuse of the buffer.
      frames.push(this.#buf.slice(this.#start, this.#start + len));
      this.#start += len;
    }
    if (this.#start === this.#end) this.#start = this.#end = 0;
    return frames;
  }

  /** Bytes of an incomplete message held back. */
  get buffered(): number {
    return this.#end - this.#start;
  }

  #append(bytes: Uint8Array): void {
    const held = this.#end - this.#start;
    if (this.#end + bytes.length > this.#buf.length) {
      if (held + bytes.length <= this.#buf.length) {
        this.#buf.copyWithin(0, this.#start, this.#end);
      } else {
        const grown = new Uint8Array(Math.max(held + bytes.length, 2 * this.#buf.length, 4096));
        grown.set(this.#buf.subarray(this.#start, this.#end));
        this.#buf = grown;
      }
      this.#start = 0;
      this.#end = held;
    }
    this.#buf.set(bytes, this.#end);
    this.#end += bytes.length;
  }
}

/** Length of the message starting at `off`, or 0 while its 4-byte length field is incomplete. */
function frameLength(bytes: Uint8Array, off: number, end = bytes.length): number {
  if (end - off < 4) return 0;
  const bodyLen =
    (bytes[off] | (bytes[off + 1] << 8) | (bytes[off + 2] << 16) | (bytes[off + 3] << 24)) >>> 0;
  if (bodyLen > MaxBodyLen)
    throw new NuboError(`nubo: invalid body length: ${bodyLen}`, 'protocol');
  return HeadLen + bodyLen;
}

/** Bytes of a WebSocket message event's data (text frames count as their UTF-8 bytes). */
export function messageBytes(data: unknown): Uint8Array {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data))
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (typeof data === 'string') return utf8Encoder.encode(data);
  throw new TypeError('nubo: unsupported WebSocket message data');
}
