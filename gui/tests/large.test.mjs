// A network of 5,000 peers: rows stay out of Vue's reactivity, the table keeps
// only the visible rows in the page, and a poll that brings nothing new
// changes nothing on screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openRunning } from './harness.mjs';
import { network, manyPeers } from './fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(async () => browser && browser.close());

test('5,000 peers', async (s) => {
  const net = network({ peers: manyPeers(5000) });
  const t = await openRunning(browser, net);
  try {
    const p = t.page;
    await p.waitForSelector('.machine-list .vxe-body--row');
    await s.test('rows are virtual and frozen', async () => {
      const counts = await p.evaluate(() => {
        const st = window.__store().state;
        return {
          peers: st.peers.length,
          rows: document.querySelectorAll('.machine-list .vxe-body--row').length,
          frozen: Object.isFrozen(st.peers) && Object.isFrozen(st.peers[0]) && Object.isFrozen(st.backendStatus),
          observed: '__ob__' in st.peers[0] || '__ob__' in st.backendStatus,
        };
      });
      assert.equal(counts.peers, 5000);
      assert.ok(counts.rows > 0 && counts.rows < 60, `${counts.rows} rows in the page`);
      assert.equal(counts.frozen, true);
      assert.equal(counts.observed, false);
      await t.shot('device-list-5000');
    });

    await s.test('an unchanged poll renders nothing', async () => {
      await p.evaluate(() => {
        window.__mutations = 0;
        window.__before = window.__store().state.peers;
        new MutationObserver((m) => (window.__mutations += m.length)).observe(document.querySelector('.desktop'), {
          subtree: true, childList: true, attributes: true, characterData: true,
        });
      });
      await t.poll();
      await p.waitForTimeout(200);
      assert.deepEqual(await p.evaluate(() => [window.__mutations, window.__before === window.__store().state.peers]), [0, true]);
    });

    await s.test('a changed peer is shown and the others keep their rows', async () => {
      const changed = structuredClone(net.status);
      const first = Object.keys(changed.Peer)[0];
      changed.Peer[first].TxBytes = 1536;
      await p.evaluate(() => (window.__table = document.querySelector('.machine-list').__vue__.tableRows));
      await t.status(changed);
      await p.waitForFunction(() => document.querySelector('.machine-list .mark').title.startsWith('上传 1.5 KB'));
      const kept = await p.evaluate(() => {
        const now = window.__store().state.peers;
        const table = document.querySelector('.machine-list').__vue__.tableRows;
        return [now !== window.__before, now[0] !== window.__before[0], now.slice(1).every((r, i) => r === window.__before[i + 1]),
          // the same peers in the same order: the table was not reloaded
          table === window.__table];
      });
      assert.deepEqual(kept, [true, true, true, true]);
    });

    await s.test('peers that leave and return update the table in place', async () => {
      const names = () => p.evaluate(() => [...document.querySelectorAll('.machine-list .peer-name')].map((e) => e.textContent));
      await p.evaluate(() => {
        // every full load of the table is counted
        const table = document.querySelector('.machine-list').__vue__.$refs.table;
        window.__loads = 0;
        const load = table.loadTableData;
        table.loadTableData = function () {
          window.__loads++;
          return load.apply(this, arguments);
        };
        document.querySelector('.machine-list .vxe-table--body-wrapper').scrollTop = 58 * 2000;
      });
      await p.waitForFunction(() => [...document.querySelectorAll('.machine-list .peer-name')].some((e) => e.textContent === 'node-02005'));
      const scrolled = await p.evaluate(() => document.querySelector('.machine-list .vxe-table--body-wrapper').scrollTop);

      // the first peer (far above) and one on screen leave
      const fewer = structuredClone(net.status);
      const keys = Object.keys(fewer.Peer);
      delete fewer.Peer[keys[0]];
      delete fewer.Peer[keys[2005]];
      await p.evaluate(() => (window.__before = window.__store().state.peers));
      await t.status(fewer);
      await p.waitForFunction(() => {
        const shown = [...document.querySelectorAll('.machine-list .peer-name')].map((e) => e.textContent);
        return !shown.includes('node-02005') && shown.includes('node-02004') && shown.includes('node-02006');
      });
      let shown = await names();
      assert.ok(shown.length < 60, `${shown.length} rows`);
      // the rows shown follow each other without a gap but the one that left
      const at = shown.indexOf('node-02004');
      assert.equal(shown[at + 1], 'node-02006', shown.join(' '));
      assert.ok(await p.evaluate(() => {
        const kept = new Set(window.__before);
        return window.__store().state.peers.every((r) => kept.has(r));
      }));
      assert.deepEqual(await p.evaluate(() => [
        document.querySelector('.machine-list').__vue__.tableRows.length,
        window.__loads,
        document.querySelector('.machine-list .vxe-table--body-wrapper').scrollTop,
      ]), [4998, 0, scrolled]);

      // and come back
      await t.status(net.status);
      await p.waitForFunction(() => [...document.querySelectorAll('.machine-list .peer-name')].some((e) => e.textContent === 'node-02005'));
      shown = await names();
      assert.equal(shown[shown.indexOf('node-02004') + 1], 'node-02005', shown.join(' '));
      assert.deepEqual(await p.evaluate(() => [document.querySelector('.machine-list').__vue__.tableRows.length, window.__loads]), [5000, 0]);

      // scrolled to the end, the last peer leaves: the list ends at the one before
      await p.evaluate(() => {
        const body = document.querySelector('.machine-list .vxe-table--body-wrapper');
        body.scrollTop = body.scrollHeight;
      });
      await p.waitForFunction(() => [...document.querySelectorAll('.machine-list .peer-name')].some((e) => e.textContent === 'node-04999'));
      const noLast = structuredClone(net.status);
      delete noLast.Peer[keys[4999]];
      await t.status(noLast);
      await p.waitForFunction(() => {
        const shown = [...document.querySelectorAll('.machine-list .peer-name')].map((e) => e.textContent);
        return !shown.includes('node-04999') && shown[shown.length - 1] === 'node-04998';
      });
      await t.status(net.status);
      await p.waitForFunction(() => {
        const shown = [...document.querySelectorAll('.machine-list .peer-name')].map((e) => e.textContent);
        return shown[shown.length - 1] === 'node-04999';
      });
      assert.equal(await p.evaluate(() => window.__loads), 0);

      await p.evaluate(() => (document.querySelector('.machine-list .vxe-table--body-wrapper').scrollTop = 0));
      await p.waitForFunction(() => document.querySelector('.machine-list .peer-name').textContent === 'node-00000');
    });

    await s.test('search over the whole list', async () => {
      await p.fill('.search-input', 'node-04999');
      await p.press('.search-input', 'Enter');
      await p.waitForFunction(() => document.querySelectorAll('.machine-list .peer-name').length === 1);
      assert.equal(await p.textContent('.peer-name'), 'node-04999');
    });

    await s.test('scrolling far down shows far rows', async () => {
      await p.fill('.search-input', '');
      await p.press('.search-input', 'Enter');
      await p.waitForFunction(() => document.querySelectorAll('.machine-list .vxe-body--row').length > 5);
      await p.evaluate(() => {
        const body = document.querySelector('.machine-list .vxe-table--body-wrapper');
        body.scrollTop = 58 * 4000;
      });
      await p.waitForFunction(() => [...document.querySelectorAll('.machine-list .peer-name')].some((e) => e.textContent === 'node-04000'));
      const rows = await p.evaluate(() => document.querySelectorAll('.machine-list .vxe-body--row').length);
      assert.ok(rows < 60, `${rows} rows`);
    });
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});
