// The page under a 5,000-peer network, in Debian's Chromium, with the shipped
// script. Each figure is a ratio against JSON.parse of the same status text,
// measured in the same page in interleaved rounds (the order rotates each
// round; the first rounds are warm-up). A figure is the median of the
// per-round ratios, with the lowest and highest round beside it.
//
//   node gui/bench/page_bench.mjs [--rounds N]
//
// Works:
//   parse      JSON.parse of the status text (the baseline)
//   apply      STATUS2 with a status in which every peer changed, until the
//              device list shows it (all rows rebuilt, visible rows rendered)
//   unchanged  STATUS2 with a fresh copy of the status already shown, and
//              Vue's next tick (nothing may change)
//   reload     STATUS2 with the first peer gone or back, until the device
//              list shows it (the table is updated in place, not reloaded)
// Also prints the bundle's size, raw and gzipped.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { availableParallelism, loadavg } from 'node:os';
import { launch, openRunning, distDir } from '../tests/harness.mjs';
import { network, manyPeers } from '../tests/fixtures.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--rounds');
const rounds = at >= 0 ? Number(args[at + 1]) : 15;
const warmup = 3;

function fixed(v) {
  return v.toFixed(3);
}

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function goal(name, ratios, op, target) {
  const v = median(ratios);
  const met = op === '<=' ? v <= target : v < target;
  // A missed goal fails the run, as it does for the other benchmark programs.
  if (!met) process.exitCode = 1;
  console.log(
    `goal ${name}: ${fixed(v)} (target ${op} ${target}) ${met ? 'met' : 'MISSED'} ` +
      `(rounds ${fixed(Math.min(...ratios))}..${fixed(Math.max(...ratios))}, median of ${ratios.length}, wall time, ` +
      `load ${loadavg()[0].toFixed(1)} on ${availableParallelism()} CPUs)`,
  );
}

const peers = manyPeers(5000);
const net = network({ peers });
const changed = structuredClone(net.status);
for (const p of Object.values(changed.Peer)) p.TxBytes += 1;
const textA = JSON.stringify(net.status);
const textB = JSON.stringify(changed);
const fewer = structuredClone(net.status);
delete fewer.Peer[Object.keys(fewer.Peer)[0]];
const textC = JSON.stringify(fewer);

const browser = await launch();
const t = await openRunning(browser, net, { bundleKind: 'shipped' });
try {
  await t.page.waitForSelector('.machine-list .vxe-body--row');
  const perRound = await t.page.evaluate(
    async ({ textA, textB, textC, rounds, warmup }) => {
      const root = document.querySelector('.root').__vue__;
      const store = root.$store;
      // only the works below may change the status
      await store.dispatch('stopStatusUpdater');
      const yieldTask = () => new Promise((r) => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => r();
        ch.port2.postMessage(0);
      });
      const shown = () => document.querySelector('.machine-list .mark').title;
      let current = textA;
      const works = {
        parse() {
          const t0 = performance.now();
          JSON.parse(current);
          return performance.now() - t0;
        },
        async apply() {
          if (current === textC) {
            // back to the same peers first, untimed
            store.commit('STATUS2', { status: JSON.parse(textA) });
            while (!shown().startsWith('上传 0 B /')) await yieldTask();
            current = textA;
          }
          const next = current === textA ? textB : textA;
          const status = JSON.parse(next);
          const want = `上传 ${Object.values(status.Peer)[0].TxBytes} B /`;
          const t0 = performance.now();
          store.commit('STATUS2', { status });
          while (!shown().startsWith(want)) await yieldTask();
          const dt = performance.now() - t0;
          current = next;
          return dt;
        },
        async reload() {
          // A and C list different peers; the first row names the first peer
          const next = current === textC ? textA : textC;
          const status = JSON.parse(next);
          const want = Object.values(status.Peer)[0].HostName;
          const name = () => document.querySelector('.machine-list .peer-name').textContent;
          const t0 = performance.now();
          store.commit('STATUS2', { status });
          while (name() !== want) await yieldTask();
          const dt = performance.now() - t0;
          current = next;
          return dt;
        },
        async unchanged() {
          const status = JSON.parse(current);
          const before = store.state.peers;
          const t0 = performance.now();
          store.commit('STATUS2', { status });
          await root.$nextTick();
          const dt = performance.now() - t0;
          if (store.state.peers !== before) throw new Error('an unchanged status rebuilt the rows');
          return dt;
        },
      };
      const names = Object.keys(works);
      const out = [];
      for (let r = 0; r < warmup + rounds; r++) {
        const times = {};
        for (let k = 0; k < names.length; k++) {
          const name = names[(r + k) % names.length];
          await yieldTask();
          times[name] = await works[name]();
        }
        if (r >= warmup) out.push(times);
      }
      return out;
    },
    { textA, textB, textC, rounds, warmup },
  );
  for (const name of ['parse', 'apply', 'unchanged', 'reload']) {
    const ms = perRound.map((r) => r[name]);
    console.log(`${name}: median ${fixed(median(ms))} ms (rounds ${fixed(Math.min(...ms))}..${fixed(Math.max(...ms))} ms)`);
  }
  console.log(`status text: ${textA.length} bytes, 5000 peers`);
  for (const f of ['app.js', 'app.css']) {
    const data = readFileSync(path.join(distDir, f));
    console.log(`bundle ${f}: ${data.length} bytes raw, ${gzipSync(data, { level: 9 }).length} bytes gzipped`);
  }
  if (t.problems.length) console.log(`page problems: ${t.problems.join('; ')}`);
  goal('page_status_apply_5000_vs_parse', perRound.map((r) => r.apply / r.parse), '<=', 10);
  goal('page_status_reload_5000_vs_parse', perRound.map((r) => r.reload / r.parse), '<=', 10);
  goal('page_status_unchanged_5000_vs_parse', perRound.map((r) => r.unchanged / r.parse), '<=', 2);
} finally {
  await t.close();
  await browser.close();
}
