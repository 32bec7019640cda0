// Handlers of the messages the server sends, by method.
import type { Body } from './body.js';

export type Handler = (body: Body, seq: number, method: string) => unknown;

export class Handlers {
  #map = new Map<string, Set<Handler>>();

  add(method: string, fn: Handler): void {
    let set = this.#map.get(method);
    if (!set) this.#map.set(method, (set = new Set()));
    set.add(fn);
  }

  remove(method: string, fn: Handler): void {
    const set = this.#map.get(method);
    if (set && set.delete(fn) && set.size === 0) this.#map.delete(method);
  }

  /** The handlers of a method, as a copy that handlers may change meanwhile. */
  of(method: string): Handler[] {
    return [...(this.#map.get(method) || [])];
  }
}
