// Typed use of the package, as a TypeScript project writes it: this file compiles cleanly.
import { connect, Client, Body, NuboError } from 'nubo';

export type Calls = {
  '/auth': { body: string; answer: 0 | 1 };
  '/sum': { body: number[]; answer: number };
};
export type Pushes = { '/notify': string };

export async function typed(): Promise<number> {
  const client: Client<Calls, Pushes> = connect<Calls, Pushes>('ws://localhost:8888/ws', {
    auth: () => 'qzj',
    silence: 5000,
    keepalive: 15000,
    onstate: (state, detail) => console.log(state, detail.code, detail.refused),
  });
  const access: 0 | 1 = (await client.call('/auth', 'qzj')).json();
  const sum: number = (
    await client.call('/sum', [1, 2], { signal: AbortSignal.timeout(100) })
  ).json();
  client.on('/notify', (body: Body<string>, seq: number) => console.log(seq, body.json().length));
  client.disconnect();
  client.connect();
  return access + sum;
}

export async function untyped(): Promise<string> {
  const client = connect('ws://localhost:8888/ws');
  client.on('/anything', (body, seq) => console.log(seq.toFixed(0), body.text()));
  try {
    return (await client.call('/any/method', { free: 'form' })).text();
  } catch (err) {
    return err instanceof NuboError ? err.code : 'other';
  }
}
