// Mistakes the method maps must catch. Each line marked "error TSnnnn" must fail with that code,
// and no other line may fail.
import { connect, NuboError } from '@nubo-rpc/client';
import type { Calls, ChatCalls, ChatPushes, Pushes } from './calls';

export async function wrong(): Promise<void> {
  const client = connect<Calls, Pushes>('ws://localhost:8888/ws');
  await client.call('/auht', 'qzj'); // error TS2345
  await client.call('/auth', 42); // error TS2345
  await client.call('/sum', ['1', '2']); // error TS2322
  const text: string = (await client.call('/sum', [1])).json(); // error TS2322
  await client.call('/join'); // error TS2554
  await client.call('/ping', 'no body'); // error TS2345
  client.on('/notfy', () => {}); // error TS2345
  client.on('/notify', (body) => body.json().toFixed()); // error TS2551
  client.on('/notify', (body, seq: bigint) => {}); // error TS2345
  await client.call('/auth', 'qzj', { timeout: '1s' }); // error TS2322
  client.notify('/nofity', 'x'); // error TS2345
  client.notify('/join', 7); // error TS2345
  client.notify('/join'); // error TS2554
  client.addEventListener('state', (e) => e.detail.cod); // error TS2551
  client.addEventListener('state', ({ detail }) => detail.state === 'opne'); // error TS2367
  client.addEventListener('state', ({ detail }) => {
    if (detail.state === 'open') detail.code.toFixed(); // error TS18048
  });
  client.addEventListener('error', (e) => e.detail.error.message); // error TS18046
  try {
    await client.call('/ping');
  } catch (err) {
    if (err instanceof NuboError && err.code === 'timout') return; // error TS2367
  }
  connect<Calls, Pushes>(undefined, { auth: (c) => c.call('/auht', 'x') }); // error TS2345
  connect<Calls, Pushes>(undefined, { onopen: (c) => c.on('/message', () => {}) }); // error TS2345
  const chat = connect<ChatCalls, ChatPushes>();
  await chat.call('/say', { room: 'a' }); // error TS2741
  chat.on('/message', (body) => body.json().txt); // error TS2551
}

// A map whose methods are not call specs is refused.
export const bad = connect<{ '/x': string }>(); // error TS2344
