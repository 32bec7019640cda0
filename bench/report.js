'use strict';
// Turns bench/run's JSON lines into a Markdown table: the median of each measure for nubo, the
// floor and the peer, with the ratios nubo/floor and nubo/peer. Runs that met errors are listed
// under the table. With --svg, also draws the CPU per unit of work and the memory per connection
// of each server as bars, one group per scenario, with gnuplot.
//   node bench/report.js results.jsonl [--svg chart.svg]

const fs = require('fs');
const { spawnSync } = require('child_process');

const servers = ['nubo', 'floor', 'peer'];

const rows = [
  ['rpc', 'req_per_s', 'requests/s'],
  ['rpc', 'p99_us', 'p99 latency (µs)'],
  ['rpc', 'server_cpu_us_per_req', 'server CPU per request (µs)'],
  ['rpc-notfound', 'req_per_s', 'requests/s'],
  ['rpc-notfound', 'server_cpu_us_per_req', 'server CPU per request (µs)'],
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
  ['fanout-19k', 'server_cpu_us_per_notify', 'server CPU per delivered notify (µs)'],
  ['fanout-19k', 'server_rss_per_conn_kb', 'server RSS per subscriber (KiB)'],
  ['connect', 'conns_per_s', 'connections/s'],
  ['connect', 'server_cpu_us_per_conn', 'server CPU per connection (µs)'],
];

// The chart's bars: the CPU one unit of work costs the server, and what an idle connection holds.
const cpuKeys = {
  rpc: 'server_cpu_us_per_req',
  'rpc-notfound': 'server_cpu_us_per_req',
  'rpc-rate': 'server_cpu_us_per_req',
  fanout: 'server_cpu_us_per_notify',
  'fanout-19k': 'server_cpu_us_per_notify',
  connect: 'server_cpu_us_per_conn',
};
const memKey = 'server_rss_per_conn_kb';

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

let input;
let svgPath;
for (let i = 2; i < process.argv.length; ++i) {
  if (process.argv[i] === '--svg') svgPath = process.argv[++i];
  else input = process.argv[i];
}
const records = fs.readFileSync(input, 'utf8').split('\n').filter(Boolean)
  .map((line) => JSON.parse(line));
const present = new Set(records.map((r) => r.name));
const repeats = Math.max(0, ...records.map((r) => r.repeat || 0));

function medianOf(server, name, key) {
  return median(records.filter((r) => r.server === server && r.name === name && typeof r[key] === 'number')
    .map((r) => r[key]));
}

function ratio(a, b) {
  return a !== undefined && b ? show(a / b) : '–';
}

const lines = [
  '| scenario | measure | nubo | floor | peer | nubo/floor | nubo/peer |',
  '| --- | --- | ---: | ---: | ---: | ---: | ---: |',
];
for (const [name, key, label] of rows) {
  if (!present.has(name)) continue;
  const [nubo, floor, peer] = servers.map((s) => medianOf(s, name, key));
  lines.push(`| ${name} | ${label} | ${show(nubo)} | ${show(floor)} | ${show(peer)} | ` +
    `${ratio(nubo, floor)} | ${ratio(nubo, peer)} |`);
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

// gnuplot reads the bars from inline data blocks; a missing median is "-".
function block(name, scenarios, key) {
  const out = [`$${name} << EOD`];
  for (const s of scenarios) {
    const k = typeof key === 'function' ? key(s) : key;
    const v = servers.map((srv) => medianOf(srv, s, k)).map((x) => (x === undefined ? '-' : String(x)));
    out.push(`"${s}" ${v.join(' ')}`);
  }
  out.push('EOD');
  return out;
}

// The smallest CPU bar, for the foot of the log scale.
function lowest(scenarios) {
  const v = scenarios.flatMap((s) => servers.map((srv) => medianOf(srv, s, cpuKeys[s])))
    .filter((x) => x > 0);
  return v.length ? Math.min(...v) : 1;
}

function drawSvg(file) {
  const cpuScenarios = Object.keys(cpuKeys).filter((s) => present.has(s));
  const memScenarios = cpuScenarios.filter((s) => s.startsWith('fanout'));
  if (cpuScenarios.length === 0) return;
  const stamp = new Date().toISOString().slice(0, 16).replace('T', ' ');
  const bars = (data) => [
    `plot ${data} using 2:xtic(1) title "nubo" lc rgb "#1f77b4", \\`,
    `  '' using 3 title "floor (C on epoll)" lc rgb "#7f7f7f", \\`,
    `  '' using 4 title "peer (Node.js ws)" lc rgb "#ff7f0e", \\`,
    `  '' using ($0-0.27):2:(stringcolumn(2) eq "-" ? "" : sprintf("%.3g", $2)) with labels offset 0,0.6 font ",8" notitle, \\`,
    `  '' using ($0):3:(stringcolumn(3) eq "-" ? "" : sprintf("%.3g", $3)) with labels offset 0,0.6 font ",8" notitle, \\`,
    `  '' using ($0+0.27):4:(stringcolumn(4) eq "-" ? "" : sprintf("%.3g", $4)) with labels offset 0,0.6 font ",8" notitle`,
  ];
  const script = [
    `set terminal svg size 960,${memScenarios.length ? 760 : 460} dynamic enhanced font "sans,11" background "white"`,
    `set output "${file}"`,
    'set datafile missing "-"',
    'set style data histograms',
    'set style histogram clustered gap 1',
    'set style fill solid 0.85 border -1',
    'set boxwidth 0.9',
    'set key top left',
    'set grid ytics',
    'set yrange [0:*]',
    ...block('cpu', cpuScenarios, (s) => cpuKeys[s]),
    ...block('mem', memScenarios, memKey),
    memScenarios.length ? 'set multiplot layout 2,1' : '',
    `set title "Server CPU per unit of work (µs; request, delivered notify, connection), medians of ${repeats}, ${stamp} UTC"`,
    'set logscale y',
    `set yrange [${Math.pow(10, Math.floor(Math.log10(lowest(cpuScenarios))))}:*]`,
    'set ylabel "µs (log scale)"',
    ...bars('$cpu'),
  ];
  if (memScenarios.length) {
    script.push(
      'unset logscale y',
      'set yrange [0:*]',
      'set title "Server memory per idle subscribed connection (KiB of RSS)"',
      'set ylabel "KiB"',
      ...bars('$mem'),
      'unset multiplot',
    );
  }
  const run = spawnSync('gnuplot', [], { input: script.join('\n') + '\n', encoding: 'utf8' });
  if (run.error || run.status !== 0) {
    console.error(`bench/report.js: gnuplot failed: ${run.error ? run.error.message : run.stderr}`);
    process.exitCode = 1;
    return;
  }
  console.log(`\nchart: ${file}`);
}

if (svgPath) drawSvg(svgPath);
