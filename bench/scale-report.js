'use strict';
// Turns bench/scale's JSON lines into one Markdown table per case: each node's members,
// deliveries, misses, publish to arrival and memory per member, the nodes' CPU per delivery,
// and Redis's CPU and memory. Processes that met errors are listed under the table.
//   node bench/scale-report.js results.jsonl

const fs = require('fs');

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean).map((l) => {
  try {
    return JSON.parse(l);
  } catch {
    return { error: `unreadable line: ${l.slice(0, 80)}` };
  }
});

const fmt = (v, digits = 2) => {
  if (v === undefined || v === null || Number.isNaN(v)) return '–';
  if (Number.isInteger(v)) return v.toLocaleString('en-US');
  return v.toFixed(digits);
};
const sum = (xs) => xs.reduce((a, b) => a + (b || 0), 0);

for (const c of [...new Set(lines.map((l) => l.case))]) {
  const of = lines.filter((l) => l.case === c);
  const pub = of.find((l) => l.process === 'publish') || {};
  const members = of.filter((l) => l.process === 'members').sort((a, b) => a.node - b.node);
  const heads = members.map((m) => `node ${m.node}`);
  const row = (name, cells, all = '') => `| ${name} | ${cells.join(' | ')} | ${all} |`;
  const deliveries = sum(members.map((m) => m.deliveries));
  const out = [];
  out.push(`### ${c}: ${fmt(sum(members.map((m) => m.connected)))} members, ${fmt(pub.topics)} room(s), ` +
    `${fmt(pub.rounds)} publishes per room every ${pub.period_s} s, presence TTL ${pub.presence_ttl} (commit ${pub.commit}; ` +
    `load average ${pub.load_start} before the case, ${pub.load_before} → ${pub.load_after} over the publishing, ${pub.cores} cores)`);
  out.push('');
  out.push(`| measure | ${heads.join(' | ')} | all |`);
  out.push(`| --- | ${heads.map(() => '---:').join(' | ')} | ---: |`);
  out.push(row('members', members.map((m) => fmt(m.connected)), fmt(sum(members.map((m) => m.connected)))));
  out.push(row('deliveries', members.map((m) => fmt(m.deliveries)), fmt(deliveries)));
  out.push(row('missed', members.map((m) => fmt(m.missed)), fmt(sum(members.map((m) => m.missed)))));
  out.push(row('repeated or out of order', members.map((m) => fmt(m.repeated)), fmt(sum(members.map((m) => m.repeated)))));
  out.push(row('publish to arrival p50 / p99 (ms)', members.map((m) => `${fmt(m.arrival_p50_ms, 1)} / ${fmt(m.arrival_p99_ms, 1)}`)));
  out.push(row('node RSS per member (KiB)', members.map((m) => fmt(m.node_rss_per_member_kb))));
  const cpu = members.map((m) => pub[`node${m.node}_cpu_s`]);
  out.push(row('node CPU (s)', cpu.map((v) => fmt(v)), fmt(pub.nodes_cpu_s)));
  out.push(row('node CPU per delivery (µs)', members.map((m, i) => fmt(cpu[i] * 1e6 / m.deliveries)),
    fmt(pub.nodes_cpu_s * 1e6 / deliveries)));
  out.push(row('node CPU per delivery, idle CPU taken out (µs)', members.map(() => ''),
    fmt((pub.nodes_cpu_s - pub.nodes_idle_cpu_ms_per_s / 1e3 * pub.cpu_window_s) * 1e6 / deliveries)));
  out.push('');
  const redisNet = pub.redis_cpu_s - pub.redis_idle_cpu_ms_per_s / 1e3 * pub.cpu_window_s;
  out.push(`Nodes idle (members joined, nothing sent): ${fmt(pub.nodes_idle_cpu_ms_per_s)} ms CPU per second, all ${members.length}. `);
  out.push(`Redis: ${fmt(pub.publishes)} publishes (${fmt(pub.publish_errors)} refused), each to ` +
    `${fmt(pub.receivers_min)}–${fmt(pub.receivers_max)} nodes, the publisher at most ` +
    `${fmt(pub.publish_late_max_ms)} ms late; CPU ${fmt(pub.redis_cpu_s, 3)} s (idle ` +
    `${fmt(pub.redis_idle_cpu_ms_per_s)} ms/s), per publish ${fmt(pub.redis_cpu_us_per_publish)} µs, ` +
    `per publish per subscribed node ${fmt(pub.redis_cpu_us_per_receiver)} µs (idle taken out: ` +
    `${fmt(redisNet * 1e6 / pub.publishes)} and ${fmt(redisNet * 1e6 / pub.receivers)} µs); ` +
    `RSS ${fmt(pub.redis_rss_kb)} KiB, used_memory ${fmt(pub.redis_used_memory)} bytes, ` +
    `${fmt(pub.redis_pubsub_channels)} channels, ${fmt(pub.redis_connected_clients)} clients.`);
  const bad = of.filter((l) => l.error || l.first_error || (l.ended && l.ended !== 'complete'));
  for (const b of bad) {
    out.push(`- ${b.process || '?'} ${b.node || ''}: ${b.error || b.first_error || ''} ${b.ended ? `(ended: ${b.ended})` : ''}`);
  }
  console.log(out.join('\n') + '\n');
}
