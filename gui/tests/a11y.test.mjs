// Accessibility: axe over every screen and state in the light and the dark
// colour scheme, the contrast of what axe does not measure (icons, switches,
// field borders, the focus ring), and controls that look clickable but
// cannot take the keyboard focus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { launch, openPage, openRunning } from './harness.mjs';
import { network, manyPeers } from './fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(async () => browser && browser.close());

const SCHEMES = ['light', 'dark'];

// Violations that fail the test; the others are reported as diagnostics.
const BLOCKING = new Set(['serious', 'critical']);

async function axe(page) {
  const result = await new AxeBuilder({ page }).analyze();
  const describe = (v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`;
  return {
    blocking: result.violations.filter((v) => BLOCKING.has(v.impact)).map(describe),
    other: result.violations.filter((v) => !BLOCKING.has(v.impact)).map(describe),
  };
}

const side = (p, name) => p.click(`[aria-label="${name}"]`);

// Each state: how to get there from a fresh page (open) and what shows it is
// on screen (ready). A state either starts from the waiting page (page) or
// from the home network (net).
const states = [
  { name: 'overlay', page: true, ready: '.waiting' },
  ...[
    ['login', 'NeedsLogin', []],
    ['expired', 'NeedsLogin', ['100.64.0.1']],
    ['stopped', 'Stopped', ['100.64.0.1']],
    ['nostate', 'NoState', []],
    ['machineauth', 'NeedsMachineAuth', []],
    ['starting', 'Starting', []],
  ].map(([name, state, ips]) => ({
    name: `auth-${name}`,
    page: true,
    open: async (t) => {
      await t.notify({ SocketConnected: true });
      await t.status({ BackendState: state, LarkmeshIPs: ips });
    },
    ready: '.auth',
  })),
  { name: 'devices', net: () => network(), ready: '.machine-list .vxe-body--row' },
  { name: 'devices-5000', net: () => network({ peers: manyPeers(5000) }), ready: '.machine-list .vxe-body--row' },
  {
    name: 'devices-none-found',
    net: () => network(),
    open: async (t) => {
      await t.page.fill('.search-input', 'no-such-device');
      await t.page.press('.search-input', 'Enter');
    },
    ready: '.empty-text:visible',
  },
  { name: 'copy-list', net: () => network(), open: (t) => t.page.focus('.self-addresses .dropdown-anchor'), ready: '.self-addresses .copy-item' },
  { name: 'os-version', net: () => network(), open: (t) => t.page.click('.os-cell .dropdown-anchor >> nth=0'), ready: '.full-version' },
  { name: 'settings', net: () => network(), open: (t) => side(t.page, '选项设置'), ready: '.setting .chip' },
  {
    name: 'machine-information',
    net: () => network(),
    open: async (t) => {
      await side(t.page, '选项设置');
      await t.page.click('.card-open');
    },
    ready: '.vm--modal .info-table',
  },
  {
    name: 'log-out-box',
    net: () => network(),
    open: async (t) => {
      await side(t.page, '选项设置');
      await t.page.click('.logout-button');
    },
    ready: '.msgbox',
  },
  {
    name: 'duplicate-route-box',
    net: () => network(),
    open: async (t) => {
      await side(t.page, '选项设置');
      await t.page.click('.add-route');
      await t.page.locator('.route-input').last().fill('192.168.7.0/24');
      await t.page.locator('.route-input').last().press('Enter');
    },
    ready: '.msgbox',
  },
  {
    name: 'exit-node',
    net: () => {
      const net = network();
      // offered but not approved: the switch shows its warning colour
      net.prefs.AdvertiseRoutes = ['0.0.0.0/0', '::/0'];
      net.prefs.ExitNodeID = 'nROUTERCNTRL';
      return net;
    },
    open: (t) => side(t.page, '网络出口'),
    ready: '.toggle.warn',
  },
  {
    name: 'exit-node-box',
    net: () => network(),
    open: async (t) => {
      await side(t.page, '网络出口');
      await t.page.click('.offer-exit');
    },
    ready: '.msgbox',
  },
  {
    name: 'toast',
    net: () => network(),
    open: async (t) => {
      await side(t.page, '选项设置');
      // a message that stays while axe looks (a copy's lasts 2.5 s)
      await t.page.evaluate(() =>
        document.querySelector('.root').__vue__.$notify({ group: 'toast', text: '复制“100.64.12.7”成功！', duration: -1 }),
      );
    },
    ready: '.toast',
  },
];

async function openState(state, scheme) {
  const t = state.page ? await openPage(browser) : await openRunning(browser, state.net());
  await t.page.emulateMedia({ colorScheme: scheme });
  if (state.open) await state.open(t);
  await t.page.waitForSelector(state.ready);
  // let transitions (modals, the copy list) settle before measuring colours
  await t.page.waitForTimeout(400);
  return t;
}

test('axe finds nothing serious on any screen in either colour scheme', async (s) => {
  for (const scheme of SCHEMES) {
    for (const state of states) {
      await s.test(`${state.name} (${scheme})`, async (c) => {
        const t = await openState(state, scheme);
        try {
          assert.equal(await t.page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), scheme === 'dark');
          const found = await axe(t.page);
          for (const line of found.other) c.diagnostic(line);
          assert.deepEqual(found.blocking, []);
          await t.shot(`a11y-${state.name}-${scheme}`);
          assert.deepEqual(t.problems, []);
        } finally {
          await t.close();
        }
      });
    }
  }
});

// The colours a part is drawn in and the colour behind it, as the page
// computes them: [selector, what is drawn (a CSS property of the part),
// where the background is taken (the parent for a fill against what is
// around it, the parent's own colour for a knob on its track, else the part
// itself), the least ratio (3 unless given)].
const parts = [
  // Text in the device list: axe leaves it out (the cells' row lines are
  // drawn as background images, so axe cannot tell the background).
  ['.machine-list .peer-name', 'color', 'self', 4.5],
  ['.machine-list .col-mode span', 'color', 'self', 4.5],
  ['.machine-list .col-ip .dropdown-anchor', 'color', 'self', 4.5],
  ['.machine-list .os-line', 'color', 'self', 4.5],
  ['.machine-list .os-version', 'color', 'self', 4.5],
  ['.machine-list .vxe-header--column .vxe-cell--title', 'color', 'self', 4.5],
  ['.toggle:not(.on):not(.warn) .toggle-track', 'background-color', 'parent'],
  ['.toggle.on .toggle-track', 'background-color', 'parent'],
  ['.toggle.warn .toggle-track', 'background-color', 'parent'],
  ['.toggle .toggle-knob', 'background-color', 'self-parent'],
  ['.route-input', 'border-top-color', 'self'],
  ['.tag-input', 'border-top-color', 'self'],
  ['.search-input', 'border-top-color', 'self'],
  ['.route-remove', 'color', 'self'],
  ['.route-save.enabled', 'color', 'self'],
  ['.mark.green', 'color', 'self'],
  ['.mark.orange', 'color', 'self'],
  ['.mark.grey', 'color', 'self'],
  ['.net-icon', 'color', 'self'],
  ['.side-item:not(.active)', 'color', 'self'],
  ['.side-item.active', 'background-color', 'parent'],
];

// Contrast ratios of the parts present on the page, against the first opaque
// background at or above where the background is taken.
function measureParts(list) {
  const rgb = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const background = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c && c.a === 1) return c;
    }
    return { r: 255, g: 255, b: 255, a: 1 };
  };
  const lum = ({ r, g, b }) => {
    const f = (v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (x, y) => {
    const [a, b] = [lum(x), lum(y)].sort((m, n) => n - m);
    return (a + 0.05) / (b + 0.05);
  };
  const out = [];
  for (const [selector, prop, where, least = 3] of list) {
    for (const el of document.querySelectorAll(selector)) {
      if (!el.getClientRects().length) continue;
      const drawn = rgb(getComputedStyle(el)[prop]);
      let behind;
      if (where === 'parent') behind = background(el.parentElement);
      else if (where === 'self-parent') behind = rgb(getComputedStyle(el.parentElement).backgroundColor);
      else behind = background(el);
      out.push({ selector, ratio: Math.round(ratio(drawn, behind) * 100) / 100, least });
    }
  }
  return out;
}

test('the waiting overlay and messages are announced', async () => {
  const t = await openPage(browser);
  try {
    const p = t.page;
    const announced = () => p.textContent('.waiting-announce');
    assert.equal(await p.getAttribute('.waiting-announce', 'role'), 'status');
    await p.waitForSelector('.waiting');
    assert.equal(await announced(), '正在等待服务');
    const region = await p.$('.waiting-announce');
    await t.notify({ SocketConnected: true });
    await p.waitForSelector('.waiting', { state: 'detached' });
    assert.equal(await announced(), '');
    await t.notify({ SocketConnected: false });
    await p.waitForSelector('.waiting');
    assert.equal(await announced(), '正在等待服务');
    // the same region all along: a live region added with its text is not
    // announced
    assert.equal(await region.evaluate((e) => e.isConnected), true);
    assert.equal(await p.getAttribute('.toast-list', 'aria-live'), 'polite');
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test('icons, switches, field borders and the focus ring stand out by 3:1', async (s) => {
  const views = [
    { name: 'devices', net: network(), open: async () => {} },
    {
      name: 'settings',
      net: network(),
      open: async (t) => {
        await side(t.page, '选项设置');
        await t.page.click('.add-route');
        await t.page.locator('.route-input').last().fill('10.9.0.0/16');
      },
    },
    {
      name: 'exit-node',
      net: (() => {
        const net = network();
        net.prefs.AdvertiseRoutes = ['0.0.0.0/0', '::/0'];
        net.prefs.ExitNodeAllowLANAccess = true;
        return net;
      })(),
      open: (t) => side(t.page, '网络出口'),
    },
  ];
  for (const scheme of SCHEMES) {
    for (const v of views) {
      await s.test(`${v.name} (${scheme})`, async () => {
        const t = await openRunning(browser, v.net);
        try {
          await t.page.emulateMedia({ colorScheme: scheme });
          await v.open(t);
          await t.page.waitForTimeout(300);
          const found = await t.page.evaluate(measureParts, parts);
          assert.ok(found.length > 0);
          assert.deepEqual(found.filter((f) => f.ratio < f.least), []);
          // the focus ring against the page around the focused control
          await t.page.keyboard.press('Tab');
          const ring = await t.page.evaluate(measureParts, [[':focus-visible', 'outline-color', 'self']]);
          assert.equal(ring.length, 1);
          assert.ok(ring[0].ratio >= 3, `focus ring ${ring[0].ratio}:1`);
        } finally {
          await t.close();
        }
      });
    }
  }
});

test('what looks clickable takes the keyboard focus', async (s) => {
  const screens = [
    { name: 'devices', open: async () => {} },
    { name: 'settings', open: (t) => side(t.page, '选项设置') },
    { name: 'exit-node', open: (t) => side(t.page, '网络出口') },
    {
      name: 'machine-information',
      open: async (t) => {
        await side(t.page, '选项设置');
        await t.page.click('.card-open');
        await t.page.waitForSelector('.vm--modal .info-table');
      },
    },
  ];
  const t = await openRunning(browser, network());
  try {
    for (const screen of screens) {
      await s.test(screen.name, async () => {
        await screen.open(t);
        // Elements drawn with a pointer cursor that are not a focusable
        // control, not inside one or inside a label of one, and do not hold
        // one (a card around its own button).
        const unreachable = await t.page.evaluate(() => {
          const focusable = (e) => e.matches('a[href], button, input, select, textarea, [tabindex]') && e.tabIndex >= 0;
          const bad = [];
          for (const el of document.querySelectorAll('body *')) {
            if (!el.getClientRects().length || getComputedStyle(el).cursor !== 'pointer') continue;
            let inside = false;
            for (let e = el; e && !inside; e = e.parentElement) inside = focusable(e) || (e.tagName === 'LABEL' && !!e.control);
            const holds = [...el.querySelectorAll('*')].some(focusable);
            if (!inside && !holds) bad.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`);
          }
          return bad;
        });
        assert.deepEqual(unreachable, []);
      });
    }
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});
