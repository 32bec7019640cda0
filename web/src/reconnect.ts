// When and whether to connect again.

/** Close codes after which reconnecting would only be refused again. */
export const NoRetryCodes: readonly number[] = Object.freeze([1002, 1003, 1007, 1008, 1009, 1010]);

/** How a connection ended. */
export interface Ending {
  opened: boolean;
  code: number;
  reason: string;
  status?: number;
}

/** Why a lost connection is not worth retrying, or undefined. */
export function refusalOf(
  info: { code: number; reason: string; status?: number },
  noRetry: readonly number[],
): string | undefined {
  const { status, code, reason } = info;
  // 408 and 429 ask to come back later; other 4xx answers will not change by themselves.
  if (status !== undefined && status >= 400 && status < 500 && status !== 408 && status !== 429) {
    return `the server refused the WebSocket handshake (HTTP ${status})`;
  }
  if (noRetry.includes(code)) {
    return `the server closed the connection with ${code}${reason ? ` (${reason})` : ''}`;
  }
  return undefined;
}

export interface Backoff {
  minDelay: number;
  maxDelay: number;
  factor: number;
  jitter: number;
}

/** The delay before the attempt after `failed` failed ones. */
export function delayOf({ minDelay, maxDelay, factor, jitter }: Backoff, failed: number): number {
  const base = Math.min(maxDelay, minDelay * factor ** failed);
  return Math.round(base * (1 - jitter * Math.random()));
}

/** The HTTP status of a refused handshake, where the error names it (Node's ws does). */
export function handshakeStatus(ev: any): number | undefined {
  const text = String(ev?.message ?? ev?.error?.message ?? '');
  const status = /Unexpected server response: (\d{3})/.exec(text);
  return status ? Number(status[1]) : undefined;
}
