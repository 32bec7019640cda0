// Mistakes the method map must catch. Each line marked "error TSnnnn" must fail with that code,
// and no other line may fail.
import { connect } from 'nubo';
import type { Calls, Pushes } from './calls';

export async function wrong(): Promise<void> {
  const client = connect<Calls, Pushes>('ws://localhost:8888/ws');
  await client.call('/auht', 'qzj'); // error TS2345
  await client.call('/auth', 42); // error TS2345
  await client.call('/sum', ['1', '2']); // error TS2322
  const text: string = (await client.call('/sum', [1])).json(); // error TS2322
  client.on('/notfy', () => {}); // error TS2345
  client.on('/notify', (body) => body.json().toFixed()); // error TS2551
  client.on('/notify', (body, seq: bigint) => {}); // error TS2345
  await client.call('/auth', 'qzj', { timeout: '1s' }); // error TS2322
}
