// The main view fits the window: at the window's default size (620 x 640),
// and made wider or narrower, no screen scrolls sideways or reaches past the
// window's edge; at the default size and wider only names are cut short, each
// with its full text as tooltip. The device list's columns share the width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openRunning } from './harness.mjs';
import { longNamesNetwork } from './fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(async () => browser && browser.close());

// Run in the page: what does not fit, and every text cut short (an ellipsis)
// with the tooltip over it; and the names the page shows.
function measure() {
  const clean = (s) => s.replace(/\s+/g, ' ').trim();
  const width = document.documentElement.clientWidth;
  const misfits = [];
  const cut = [];
  for (const el of document.querySelectorAll('body *')) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden') continue;
    const what = `${el.tagName.toLowerCase()}.${String(el.className).trim().split(/\s+/).join('.')} "${clean(el.textContent).slice(0, 40)}"`;
    const wider = el.scrollWidth > el.clientWidth;
    if (wider && (cs.overflowX === 'auto' || cs.overflowX === 'scroll')) {
      misfits.push(`${what} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
    } else if (r.right > width + 0.5) {
      misfits.push(`${what} reaches past the window (${Math.round(r.right)} > ${width})`);
    } else if (wider && cs.textOverflow === 'ellipsis') {
      const tip = el.closest('[title]');
      cut.push({ text: clean(el.textContent), tip: tip ? clean(tip.title) : '' });
    }
  }
  const names = [...document.querySelectorAll('.peer-name, .exit-name, .login-name, .self-name, .card-name, .chip-text')].map((e) =>
    clean(e.textContent),
  );
  return { misfits, cut, names };
}

// The device list's column widths, once the table has laid them out for its
// body's width (they add up to it, less the pixel the table keeps).
async function columns(page) {
  await page.waitForFunction(() => {
    const body = document.querySelector('.machine-list .vxe-table--body-wrapper');
    const cols = [...document.querySelectorAll('.machine-list .vxe-table--body col')].map((c) => parseInt(c.style.width || c.width, 10));
    return cols.length === 4 && cols.reduce((a, b) => a + b, 0) === body.clientWidth - 1;
  });
  return page.$$eval('.machine-list .vxe-table--body col', (cs) => cs.map((c) => parseInt(c.style.width || c.width, 10)));
}

const screens = [
  { name: 'devices', open: (p) => p.click('[aria-label="设备列表"]'), ready: '.machine-list .vxe-body--row' },
  { name: 'exit-node', open: (p) => p.click('[aria-label="网络出口"]'), ready: '.exit-choice' },
  { name: 'settings', open: (p) => p.click('[aria-label="选项设置"]'), ready: '.setting .chip' },
  { name: 'machine-information', open: (p) => p.click('.setting .card'), ready: '.vm--modal .info-table' },
];

test('every screen fits the window', async (s) => {
  for (const { width, names, cutsNames } of [
    { width: 620, names: true, cutsNames: true }, // the window's default size
    { width: 1000, names: true, cutsNames: false },
    { width: 440, names: false }, // narrower than the columns need: more is cut short
  ]) {
    const t = await openRunning(browser, longNamesNetwork(), { viewport: { width, height: 640 } });
    try {
      for (const screen of screens) {
        await s.test(`${screen.name} at ${width} px`, async () => {
          await screen.open(t.page);
          await t.page.waitForSelector(screen.ready);
          if (screen.name === 'devices') await columns(t.page);
          await t.page.waitForTimeout(100); // a drop-down or dialog settling
          const m = await t.page.evaluate(measure);
          assert.deepEqual(m.misfits, []);
          if (names) {
            assert.deepEqual(m.cut.filter((c) => !m.names.includes(c.text)), [], 'only names are cut short');
            if (cutsNames) assert.ok(m.cut.length > 0, 'long names are cut short, not wrapped');
          }
          const cutNames = m.cut.filter((c) => m.names.includes(c.text));
          assert.deepEqual(cutNames.filter((c) => c.tip !== c.text), [], 'a name cut short has its full text as tooltip');
          await t.shot(`layout-${width}-${screen.name}`);
        });
      }
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  }
});

test('the device list columns follow the window', async () => {
  const t = await openRunning(browser, longNamesNetwork());
  try {
    const p = t.page;
    await p.waitForSelector('.machine-list .vxe-body--row');
    const at620 = await columns(p);
    assert.deepEqual(await p.locator('.machine-list .vxe-header--column .vxe-cell--title').allTextContents(), ['设备名', '模式', 'IP', '系统']);

    // wider: the name column takes all of it
    await p.setViewportSize({ width: 900, height: 640 });
    await p.waitForFunction(() => document.querySelector('.machine-list .vxe-table--body-wrapper').clientWidth === 900 - 620 + 544);
    const at900 = await columns(p);
    assert.deepEqual(at900.slice(1), at620.slice(1));
    assert.equal(at900[0], at620[0] + 280);

    // narrower than the columns need: they shrink together, nothing scrolls
    await p.setViewportSize({ width: 440, height: 640 });
    await p.waitForFunction(() => document.querySelector('.machine-list .vxe-table--body-wrapper').clientWidth === 440 - 620 + 544);
    const at440 = await columns(p);
    at440.forEach((w, i) => assert.ok(w > 0 && w < at620[i], `column ${i}: ${w} at 440 px, ${at620[i]} at 620 px`));
    assert.equal(at440[0], Math.max(...at440), `the name column stays the widest: ${at440}`);
    const body = await p.$eval('.machine-list .vxe-table--body-wrapper', (b) => [b.scrollWidth, b.clientWidth]);
    assert.ok(body[0] <= body[1], `the list scrolls sideways: ${body}`);
    await t.shot('layout-440-resized-devices');

    // and back
    await p.setViewportSize({ width: 620, height: 640 });
    await p.waitForFunction(() => document.querySelector('.machine-list .vxe-table--body-wrapper').clientWidth === 544);
    assert.deepEqual(await columns(p), at620);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});
