// Every screen from the keyboard alone: no pointer event is sent. The walk
// reaches each control with Tab (or Shift+Tab), sees the focus ring on it and
// uses it with Enter, Space, the arrows or Escape; what a control does is
// seen in the bridge calls and on screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openRunning, ADMIN_CONSOLE } from './harness.mjs';
import { network, manyPeers } from './fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(async () => browser && browser.close());

// What has the focus: a short description, and whether a focus ring shows
// (on the control itself, or on a switch's track for its hidden check box).
function focusState() {
  const el = document.activeElement;
  if (!el || el === document.body) return { what: 'body', ring: false };
  const shown = (e) => {
    const cs = getComputedStyle(e);
    return cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0;
  };
  const track = el.closest('.toggle') && el.closest('.toggle').querySelector('.toggle-track');
  const what = el.getAttribute('aria-label') || el.textContent.trim() || el.getAttribute('placeholder') || el.className;
  return { what, cls: String(el.className), ring: shown(el) || (!!track && shown(track)) };
}

function keyboard(t) {
  const p = t.page;
  const k = {
    focus: () => p.evaluate(focusState),
    async press(key, times = 1) {
      for (let i = 0; i < times; i++) await p.keyboard.press(key);
    },
    // Tabs (or Shift+Tabs) until the focused element matches selector; every
    // element passed on the way shows a focus ring.
    async tabTo(selector, { back = false, max = 60 } = {}) {
      for (let i = 0; i < max; i++) {
        await p.keyboard.press(back ? 'Shift+Tab' : 'Tab');
        const f = await k.focus();
        assert.ok(f.ring, `no focus ring on ${JSON.stringify(f)}`);
        if (await p.evaluate((s) => document.activeElement.matches(s), selector)) return f;
      }
      assert.fail(`Tab never reached ${selector}`);
    },
    async on(selector) {
      assert.ok(await p.evaluate((s) => document.activeElement.matches(s), selector), `${JSON.stringify(await k.focus())} is not ${selector}`);
    },
  };
  return k;
}

const edits = async (t) => (await t.calls('appEditPrefs')).map((c) => c.args[0]);
const visible = (t, selector) => t.page.locator(`${selector}:visible`).count();

test('every screen from the keyboard alone', async (s) => {
  const t = await openRunning(browser, network());
  const p = t.page;
  const k = keyboard(t);
  // Any pointer event fails the walk.
  await p.evaluate(() => {
    window.__pointer = [];
    for (const type of ['pointerdown', 'mousedown', 'click', 'mouseover']) {
      document.addEventListener(type, (e) => e.isTrusted && (type !== 'click' || e.detail !== 0) && window.__pointer.push(type), true);
    }
  });
  try {
    await s.test('header: this machine’s addresses open on focus, copy with Enter, close with Escape', async () => {
      await k.tabTo('.self-addresses .dropdown-anchor');
      await p.locator('.self-addresses .copy-item').first().waitFor();
      assert.equal(await p.getAttribute('.self-addresses .dropdown-anchor', 'aria-expanded'), 'true');
      await k.press('ArrowDown');
      await k.on('.self-addresses .copy-item');
      assert.equal((await k.focus()).what, '100.64.12.7');
      await k.press('ArrowDown');
      assert.equal((await k.focus()).what, 'fd7a:115c:a1e0::c07');
      await k.press('Enter');
      await p.waitForSelector('.toast');
      assert.equal((await p.textContent('.toast')).trim(), '复制“fd7a:115c:a1e0::c07”成功！');
      // back on the anchor, list closed
      await k.on('.self-addresses .dropdown-anchor');
      await p.locator('.self-addresses .copy-item').first().waitFor({ state: 'hidden' });
      await k.press('Enter');
      await k.on('.self-addresses .copy-item');
      await k.press('Escape');
      await k.on('.self-addresses .dropdown-anchor');
      await p.locator('.self-addresses .copy-item').first().waitFor({ state: 'hidden' });
      // the toast is announced
      assert.equal(await p.getAttribute('.toast-list', 'aria-live'), 'polite');
    });

    await s.test('sidebar: buttons named by the screens, the admin console with Enter', async () => {
      await k.tabTo('.side-item');
      assert.equal((await k.focus()).what, '设备列表');
      assert.equal(await p.getAttribute('[aria-label="设备列表"]', 'aria-current'), 'page');
      await k.tabTo('[aria-label="管理中心"]');
      await t.clearCalls();
      await k.press('Enter');
      assert.deepEqual(await t.calls('appOpenURL'), [{ name: 'appOpenURL', args: [ADMIN_CONSOLE] }]);
    });

    await s.test('device list: search, a row’s addresses and its version', async () => {
      await k.tabTo('.search-input');
      await p.keyboard.type('nas');
      await k.press('Enter');
      await p.waitForFunction(() => document.querySelectorAll('.machine-list .peer-name').length === 1);
      assert.equal(await p.textContent('.machine-list .peer-name'), 'home-nas');
      await k.tabTo('.machine-list .copy-list .dropdown-anchor');
      await p.locator('.machine-list .copy-item').first().waitFor();
      await k.press('Enter');
      assert.equal((await k.focus()).what, '100.64.12.3');
      await k.press('Enter');
      await p.waitForFunction(() => [...document.querySelectorAll('.toast')].some((e) => e.textContent.includes('100.64.12.3')));
      // Tab from the open list goes on to the next control and closes it
      await k.press('Enter');
      await k.on('.machine-list .copy-item');
      await k.press('Tab');
      await k.on('.os-cell .dropdown-anchor');
      await p.locator('.machine-list .copy-item').first().waitFor({ state: 'hidden' });
      assert.equal(await visible(t, '.full-version'), 0);
      await k.press('Enter');
      await p.locator('.full-version').first().waitFor();
      assert.equal((await p.textContent('.full-version:visible')).trim(), '1.4.0-t1a2b3c-gdeadbeef');
      await k.press('Escape');
      await p.locator('.full-version').first().waitFor({ state: 'hidden' });
      await k.on('.os-cell .dropdown-anchor');
    });

    await s.test('settings: machine information dialog holds the focus and closes on Escape', async () => {
      await k.tabTo('[aria-label="选项设置"]', { back: true });
      await k.press('Space');
      await p.waitForSelector('.setting');
      assert.equal(await p.getAttribute('[aria-label="选项设置"]', 'aria-current'), 'page');
      await k.tabTo('.card-open');
      await k.press('Enter');
      await p.waitForSelector('.vm--modal .info-table');
      await p.waitForFunction(() => document.querySelector('.vm--modal').contains(document.activeElement));
      assert.equal(await p.getAttribute('.vm--modal', 'role'), 'dialog');
      const name = await p.evaluate(() => document.getElementById(document.querySelector('.vm--modal').getAttribute('aria-labelledby')).textContent);
      assert.equal(name, '本机信息');
      for (let i = 0; i < 12; i++) {
        await k.press(i % 3 ? 'Tab' : 'Shift+Tab');
        assert.ok(await p.evaluate(() => document.querySelector('.vm--modal').contains(document.activeElement)), `Tab ${i} left the dialog`);
      }
      await k.press('Escape');
      await p.waitForSelector('.vm--modal', { state: 'detached' });
      await k.on('.card-open');
    });

    await s.test('settings: the log-out box takes the focus, keeps it, Escape cancels', async () => {
      await k.tabTo('.logout-button');
      await t.clearCalls();
      await k.press('Space');
      await p.waitForSelector('.msgbox');
      await p.waitForFunction(() => document.activeElement.matches('.msgbox-cancel'));
      await k.press('Tab');
      await k.on('.msgbox-ok');
      await k.press('Tab');
      await k.on('.msgbox-cancel');
      await k.press('Shift+Tab');
      await k.on('.msgbox-ok');
      await k.press('Escape');
      await p.waitForSelector('.msgbox', { state: 'detached' });
      await k.on('.logout-button');
      assert.deepEqual(await t.calls('appLogout'), []);
      await k.press('Enter');
      await p.waitForFunction(() => document.activeElement.matches('.msgbox-cancel'));
      await k.press('Tab');
      await k.press('Enter');
      await p.waitForSelector('.msgbox', { state: 'detached' });
      assert.deepEqual(await t.calls('appLogout'), [{ name: 'appLogout', args: [false] }]);
    });

    await s.test('settings: switches with Space, tags and routes', async () => {
      await k.tabTo('.toggle input');
      await t.clearCalls();
      await k.press('Space');
      assert.deepEqual(await edits(t), [{ ShieldsUp: true, ShieldsUpSet: true }]);

      await k.tabTo('.chip-remove');
      await t.clearCalls();
      await k.press('Enter');
      assert.deepEqual(await edits(t), [{ AdvertiseTags: [], AdvertiseTagsSet: true }]);
      await k.tabTo('.tag-input');
      await t.clearCalls();
      await p.keyboard.type('tag:kbd');
      await k.press('Enter');
      assert.deepEqual(await edits(t), [{ AdvertiseTags: ['tag:laptop', 'tag:kbd'], AdvertiseTagsSet: true }]);

      await k.tabTo('.add-route');
      await k.press('Enter');
      await p.waitForFunction(() => document.querySelectorAll('.route-editor').length === 3);
      await k.tabTo('.routes .route-editor:last-child .route-input');
      // the field puts in the dots after full octets and the slash itself
      await p.keyboard.type('17216.0.012');
      assert.equal(await p.inputValue('.routes .route-editor:last-child .route-input'), '172.16.0.0/12');
      await t.clearCalls();
      await k.tabTo('.routes .route-editor:last-child .route-save');
      await k.press('Enter');
      assert.deepEqual(await edits(t), [{ AdvertiseRoutes: ['192.168.7.0/24', '10.20.0.0/16', '172.16.0.0/12'], AdvertiseRoutesSet: true }]);
    });

    await s.test('exit node: offer with its confirmation, choose an exit node', async () => {
      await k.tabTo('[aria-label="网络出口"]', { back: true });
      await k.press('Enter');
      await p.waitForSelector('.network-exit');
      await k.tabTo('.toggle input');
      await t.clearCalls();
      await k.press('Space');
      assert.deepEqual(await edits(t), [{ ExitNodeAllowLANAccess: true, ExitNodeAllowLANAccessSet: true }]);
      await k.tabTo('.offer-exit input');
      await k.press('Space');
      await p.waitForSelector('.msgbox');
      await p.waitForFunction(() => document.activeElement.matches('.msgbox-cancel'));
      await k.press('Tab');
      await t.clearCalls();
      await k.press('Enter');
      await p.waitForSelector('.msgbox', { state: 'detached' });
      await k.on('.offer-exit input');
      assert.deepEqual(await edits(t), [{ AdvertiseRoutes: ['192.168.7.0/24', '10.20.0.0/16', '0.0.0.0/0', '::/0'], AdvertiseRoutesSet: true }]);
      await k.tabTo('.exit-choice input');
      await t.clearCalls();
      await k.press('Space');
      assert.deepEqual(await edits(t), [{ ExitNodeID: 'n0CNTRL', ExitNodeIDSet: true, ExitNodeIP: '100.64.12.2', ExitNodeIPSet: true }]);
    });

    assert.deepEqual(await p.evaluate(() => window.__pointer), []);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test('5,000 devices: Tab goes through the rows in order, Page Down moves the list', async () => {
  const t = await openRunning(browser, network({ peers: manyPeers(5000) }));
  const p = t.page;
  const k = keyboard(t);
  // the device whose row has the focus, and whether the control is in view
  const where = () =>
    p.evaluate(() => {
      const el = document.activeElement;
      const row = el.closest('.vxe-body--row');
      const list = document.querySelector('.machine-list .vxe-table--body-wrapper').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return { name: row ? row.querySelector('.peer-name').textContent : null, cls: el.className, shown: r.top >= list.top - 1 && r.bottom <= list.bottom + 1 };
    });
  try {
    await p.waitForSelector('.machine-list .vxe-body--row');
    await k.tabTo('.machine-list .vxe-table--body-wrapper');
    assert.equal(await p.getAttribute('.machine-list .vxe-table--body-wrapper', 'aria-label'), '设备列表');
    // two controls a row (addresses, system), far past the rows first drawn
    const seen = [];
    for (let i = 0; i < 60; i++) {
      await k.press('Tab');
      await p.waitForFunction((n) => {
        const row = document.activeElement.closest('.vxe-body--row');
        return row && row.querySelector('.peer-name').textContent === n;
      }, `node-${String(i >> 1).padStart(5, '0')}`);
      const w = await where();
      assert.ok(w.shown, `row ${w.name} is not in view`);
      seen.push(w.name);
    }
    assert.equal(seen[59], 'node-00029');
    for (let i = 0; i < 10; i++) await k.press('Shift+Tab');
    await p.waitForFunction(() => document.activeElement.closest('.vxe-body--row')?.querySelector('.peer-name').textContent === 'node-00024');
    // the list itself scrolls: Page Down there, then Tab goes to the first row in view
    await k.tabTo('.machine-list .vxe-table--body-wrapper', { back: true, max: 80 });
    for (let i = 0; i < 20; i++) await k.press('PageDown');
    await p.waitForFunction(() => document.querySelector('.machine-list .vxe-table--body-wrapper').scrollTop > 5000);
    await k.press('Tab');
    await p.waitForFunction(() => !!document.activeElement.closest('.vxe-body--row'));
    const w = await where();
    assert.ok(w.shown, `row ${w.name} is not in view`);
    assert.ok(Number(w.name.slice(5)) > 80, w.name);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});
