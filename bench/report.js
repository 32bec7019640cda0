'use strict';
// Turns bench/run's JSON lines into a Markdown table: the median of each measure for nubo and the
// peer, and the ratio nubo/peer. Runs that met errors are listed under the table.
//   node bench/report.js results.jsonl

const fs = require('fs');

const rows = [
  ['rpc', 'req_per_s', 'requests/s'],
  ['rpc', 'p99_us', 'p99 latency (µs)'],
  ['rpc', 'server_cpu_us_per_req', 'server CPU per request (µs)'],
  ['rpc-notfound', 'req_per_s', 'requests/s'],
  ['rpc-rate', 'req_per_s', 'requests/s answered'],
  ['rpc-rate', 'p50_us', 'p50 latency (µs)'],
  ['rpc-rate', 'p99_us', 'p99 latency (µs)'],
  ['rpc-rate', 'server_cpu_us_per_req', 'server CPU per request (µs)'],
  ['rpc-rate', 'pacing_lag_p99_us', 'load generator late to send, p99 (µs)'],
  ['fanout', 'subscribers', 'subscribers'],
  ['fanout', 'missed', 'missed deliveries'],
  ['fanout', 'spread_p99_ms', 'spread per cycle p99 (ms)'],
  ['fanout', 'server_cpu_us_per_notify', 'server CPU per delivered notify (µs)'],
  ['fanout', 'server_rss_per_conn_kb', 'server RSS per subscriber (KiB)'],
  ['fanout-19k', 'subscribers', 'subscribers'],
  ['fanout-19k', 'missed', 'missed deliveries'],
  ['fanout-19k', 'spread_p99_ms', 'spread per cycle p99 (ms)'],
  ['fanout-19k', 'server_rss_per_conn_kb', 'server RSS per subscriber (KiB)'],
  ['connect', 'conns_per_s', 'connections/s'],
  ['connect', 'server_cpu_us_per_conn', 'server CPU per connection (µs)'],
];

function median(values) {
  if (values.length === 0) return undefined;
  const v = [...values].sort((a, b) => a - b);
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

function show(x) {
  if (x === undefined) return '–';
  if (Math.abs(x) >= 100 || Number.isInteger(x)) return String(Math.round(x));
  return x.toPrecision(3);
}

const records = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean)
  .map((line) => JSON.parse(line));
const present = new Set(records.map((r) => r.name));

function valuesOf(server, name, key) {
  return records.filter((r) => r.server === server && r.name === name && typeof r[key] === 'number')
    .map((r) => r[key]);
}

const lines = ['| scenario | measure | nubo | peer | nubo/peer |', '| --- | --- | ---: | ---: | ---: |'];
for (const [name, key, label] of rows) {
  if (!present.has(name)) continue;
  const nubo = median(valuesOf('nubo', name, key));
  const peer = median(valuesOf('peer', name, key));
  const ratio = nubo !== undefined && peer ? show(nubo / peer) : '–';
  lines.push(`| ${name} | ${label} | ${show(nubo)} | ${show(peer)} | ${ratio} |`);
}
console.log(lines.join('\n'));

const problems = [];
for (const r of records) {
  const what = [];
  for (const key of ['errors', 'unexpected', 'connect_failures', 'extra', 'not_sent']) {
    if (r[key] > 0) what.push(`${key} ${r[key]}`);
  }
  for (const key of ['timed_out', 'drain_timed_out']) if (r[key]) what.push(key);
  if (r.error) what.push(r.error);
  if (r.first_error) what.push(`first error: ${r.first_error}`);
  if (what.length) problems.push(`- ${r.server} ${r.name} (repeat ${r.repeat}): ${what.join(', ')}`);
}
if (problems.length) console.log(`\nruns with problems:\n${problems.join('\n')}`);
