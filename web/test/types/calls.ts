// Typed use of the package, as a TypeScript project writes it: this file compiles cleanly.
import { connect, Client, Body, NuboError } from '@nubo-rpc/client';
import type { ErrorCode, StateDetail } from '@nubo-rpc/client';

export type Calls = {
  '/auth': { body: string; answer: 0 | 1 };
  '/sum': { body: number[]; answer: number };
  '/join': { body: string };
  '/ping': { answer: string };
  '/note': { body?: string };
};
export type Pushes = { '/notify': string };

// Maps written as interfaces are accepted as well.
export interface ChatCalls {
  '/say': { body: { room: string; text: string }; answer: 'ok' };
}
export interface ChatPushes {
  '/message': { room: string; from: string; text: string };
}

export async function typed(): Promise<number> {
  const client: Client<Calls, Pushes> = connect<Calls, Pushes>('ws://localhost:8888/ws', {
    // The hooks get the client with its own maps.
    auth: (c) => c.call('/ping').then((pong) => pong.text()),
    onopen: async (c) => c.notify('/join', 'lobby'),
    silence: 5000,
    keepalive: 15000,
    onstate: (state, detail) => console.log(state, detail.code, detail.refused),
    onerror: (error) => console.log(error),
  });
  const access: 0 | 1 = (await client.call('/auth', 'qzj')).json();
  const sum: number = (
    await client.call('/sum', [1, 2], { signal: AbortSignal.timeout(100) })
  ).json();
  await client.call('/join', 'lobby', { timeout: 0 });
  const pong: string = (await client.call('/ping')).json();
  await client.call('/ping', undefined, { timeout: 100 });
  await client.call('/note');
  const sent: boolean = client.notify('/join', 'lobby') && client.notify('/ping');
  client.on('/notify', (body: Body<string>, seq: number) => console.log(seq, body.json().length));
  client.addEventListener('state', (e) => console.log(e.detail.state, e.detail.code));
  client.addEventListener('state', ({ detail }) => {
    if (detail.state === 'reconnecting') console.log(detail.delay.toFixed(), detail.code);
    if (detail.state === 'closed') console.log(detail.reason.length, detail.refused ?? '');
  });
  client.addEventListener('auth', ({ detail }) => console.log(detail.answer?.text(), detail.error));
  client.addEventListener('error', (e) => console.log(e.detail.error));
  client.addEventListener('anything else', (e: Event) => console.log(e.type));
  client.disconnect();
  client.connect();
  return access + sum + pong.length + Number(sent);
}

export async function chat(): Promise<string> {
  const client = connect<ChatCalls, ChatPushes>();
  client.on('/message', (body) => console.log(body.json().from));
  const answer: 'ok' = (await client.call('/say', { room: 'a', text: 'hi' })).json();
  return answer;
}

export async function untyped(): Promise<string> {
  const client = connect('ws://localhost:8888/ws');
  client.on('/anything', (body, seq) => console.log(seq.toFixed(0), body.text()));
  client.notify('/anything', { free: 'form' });
  try {
    return (await client.call('/any/method', { free: 'form' })).text();
  } catch (err) {
    if (err instanceof NuboError && err.code === 'timeout') return 'late';
    const code: ErrorCode | 'other' = err instanceof NuboError ? err.code : 'other';
    return code;
  }
}

export function details(detail: StateDetail): number | undefined {
  return detail.state === 'connecting' ? detail.attempt : detail.code;
}
