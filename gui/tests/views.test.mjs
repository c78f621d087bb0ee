// The main view: header, sidebar, footer, device list, settings, machine
// information and exit-node screen, driven through the bridge stub.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openRunning, ADMIN_CONSOLE } from './harness.mjs';
import { network, homePeers, snapshot } from './fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(async () => browser && browser.close());

async function withRunning(net, fn, opts) {
  const t = await openRunning(browser, net, opts);
  try {
    await fn(t);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
}

const edits = async (t) => (await t.calls('appEditPrefs')).map((c) => c.args[0]);
const toggle = (t, label) => t.page.locator('label.toggle').filter({ has: t.page.locator('.toggle-label', { hasText: new RegExp(`^${label}$`) }) });
const isOn = async (t, label) => (await toggle(t, label).getAttribute('class')).split(' ').includes('on');
const toasts = (t) => t.page.locator('.toast').allTextContents();

async function confirmText(t) {
  await t.page.waitForSelector('.msgbox');
  return {
    title: await t.page.textContent('.msgbox-title'),
    message: await t.page.textContent('.msgbox-message'),
    buttons: await t.page.locator('.msgbox-buttons .btn').allTextContents(),
  };
}
async function answer(t, ok) {
  await t.page.click(ok ? '.msgbox-ok' : '.msgbox-cancel');
  await t.page.waitForSelector('.msgbox', { state: 'detached' });
}

test('header, sidebar and footer', () =>
  withRunning(network(), async (t) => {
    const p = t.page;
    assert.equal(await p.textContent('.login-name'), 'chen.jing@example.com');
    assert.equal(await p.getAttribute('.header-logo', 'title'), 'chen.jing@example.com');
    assert.ok((await p.getAttribute('.net-icon', 'class')).includes('online'));
    assert.equal(await p.textContent('.self-name'), 'jing-laptop');
    assert.equal((await p.textContent('.self-addresses .dropdown-anchor')).trim(), '100.64.12.7');
    await p.hover('.self-addresses .dropdown-anchor');
    const items = p.locator('.self-addresses .copy-item:visible');
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(), ['100.64.12.7', 'fd7a:115c:a1e0::c07', 'jing-laptop']);
    await items.nth(1).click();
    await p.waitForSelector('.toast');
    assert.deepEqual(await toasts(t), ['复制“fd7a:115c:a1e0::c07”成功！']);
    await p.locator('.self-addresses .copy-item').first().waitFor({ state: 'hidden' });

    assert.equal(await p.textContent('.footer .product'), '云雀智能组网');
    assert.equal(await p.textContent('.footer .build'), 'linux-amd64v-1.4.0');

    const side = await p.$$eval('.side-item', (els) => els.map((e) => [e.title, e.classList.contains('active'), e.querySelector('svg').dataset.icon]));
    assert.deepEqual(side, [
      ['设备列表', true, 'server'],
      ['选项设置', false, 'cog'],
      ['网络出口', false, 'share-square-o'],
      ['管理中心', false, 'hammer'],
    ]);
    await p.click('[aria-label="选项设置"]');
    await p.waitForSelector('.setting');
    await t.clearCalls();
    await p.click('[aria-label="管理中心"]');
    assert.deepEqual(await t.calls('appOpenURL'), [{ name: 'appOpenURL', args: [ADMIN_CONSOLE] }]);
    assert.ok(await p.$('.setting'));
    assert.ok(await p.$eval('[aria-label="选项设置"]', (e) => e.classList.contains('active')));

    // the exit-node icon is filled only with LAN access and an exit node
    for (const [prefs, icon] of [
      [{ ExitNodeAllowLANAccess: true, ExitNodeID: 'nX' }, 'share-square'],
      [{ ExitNodeAllowLANAccess: true, ExitNodeID: '' }, 'share-square-o'],
      [{ ExitNodeAllowLANAccess: false, ExitNodeID: 'nX' }, 'share-square-o'],
    ]) {
      await t.notify({ Prefs: prefs });
      assert.equal(await p.$eval('[aria-label="网络出口"] svg', (e) => e.dataset.icon), icon, JSON.stringify(prefs));
    }
    // the view starts at the device list each time it is created
    await t.status({ ...network().status, BackendState: 'Stopped' });
    await p.waitForSelector('.auth');
    await t.status(network().status);
    await p.waitForSelector('.machine-list');
  }));

test('a copy that fails says so', () =>
  withRunning(network(), async (t) => {
    await t.page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
      document.execCommand = () => false;
    });
    await t.page.hover('.self-addresses .dropdown-anchor');
    await t.page.locator('.self-addresses .copy-item:visible').first().click();
    await t.page.waitForSelector('.toast');
    assert.deepEqual(await toasts(t), ['复制“100.64.12.7”失败！']);
  }));

test('a failed action is logged through the bridge, not left in the page', () =>
  withRunning(network(), async (t) => {
    await t.page.evaluate(() => {
      window.appEditPrefs = () => Promise.reject('"link closed"');
    });
    await t.page.click('[aria-label="选项设置"]');
    await t.page.click('label.toggle >> nth=1');
    await t.page.waitForFunction(() => window.__calls.some((c) => c.name === 'appLog'));
    assert.deepEqual((await t.calls('appLog')).map((c) => c.args), [['editPrefs: "link closed"']]);
  }));

test('header without addresses and without the DNS name', async () => {
  const net = network({ magicDNS: false });
  net.status.Self.Online = false;
  await withRunning(net, async (t) => {
    assert.ok(!(await t.page.getAttribute('.net-icon', 'class')).includes('online'));
    await t.page.hover('.self-addresses .dropdown-anchor');
    await t.page.locator('.self-addresses .copy-item:visible').first().waitFor();
    assert.deepEqual(await t.page.locator('.self-addresses .copy-item:visible').allTextContents(), ['100.64.12.7', 'fd7a:115c:a1e0::c07']);
    const s = network().status;
    s.Self.LarkmeshIPs = [];
    await t.status(s);
    assert.equal(await t.page.$('.self-addresses'), null);
  });
});

test('device list rows', () =>
  withRunning(network(), async (t) => {
    await t.page.waitForFunction(() => document.querySelectorAll('.machine-list .vxe-body--row').length === 8);
    const rows = await t.page.$$eval('.machine-list .vxe-body--row', (trs) =>
      trs.map((tr) => {
        const cell = (c) => tr.querySelector(`.${c} .vxe-cell`);
        const mark = cell('col-name').querySelector('.mark');
        return {
          name: cell('col-name').querySelector('.peer-name').textContent,
          mark: `${mark.querySelector('svg').dataset.icon} ${mark.classList[1]}`,
          traffic: mark.title,
          mode: cell('col-mode').textContent.trim(),
          ip: cell('col-ip').querySelector('.dropdown-anchor').textContent.trim(),
          os: cell('col-os').querySelector('.os-line').textContent.trim().replace(/\s+/g, ' '),
          icon: cell('col-os').querySelector('.os-icon').dataset.icon,
          version: (cell('col-os').querySelector('.os-version') || {}).textContent,
        };
      }),
    );
    const want = [
      { name: 'living-room-mac', mark: 'wave green', traffic: '上传 50 MB / 下载 700 MB', mode: '直连', ip: '100.64.12.2', os: 'macOS arm64', icon: 'apple', version: '1.4.0' },
      { name: 'home-nas', mark: 'wave green', traffic: '上传 3 GB / 下载 10 GB', mode: '直连', ip: '100.64.12.3', os: 'linux amd64', icon: 'linux', version: '1.4.0' },
      { name: 'mama-ipad', mark: 'wave orange', traffic: '上传 2 MB / 下载 15 MB', mode: '转发', ip: '100.64.12.4', os: 'iOS arm64', icon: 'desktop', version: '1.3.2' },
      { name: 'jing-iphone', mark: 'dot green', traffic: '上传 0 B / 下载 0 B', mode: '-', ip: '100.64.12.5', os: 'iOS arm64', icon: 'desktop', version: '1.4.0' },
      { name: 'office-pc', mark: 'dot grey', traffic: '上传 1.5 KB / 下载 500 B', mode: '-', ip: '100.64.12.6', os: 'windows amd64', icon: 'windows', version: '1.4.0' },
      { name: 'fedora-box', mark: 'wave orange', traffic: '上传 0 B / 下载 0 B', mode: '连接中', ip: '100.64.12.8', os: 'linux amd64', icon: 'fedora', version: '1.4.0' },
      { name: 'router', mark: 'dot green', traffic: '上传 0 B / 下载 0 B', mode: '-', ip: '100.64.12.9', os: 'linux amd64', icon: 'linux', version: '1.4.0' },
      { name: 'shared-ubuntu', mark: 'dot green', traffic: '上传 0 B / 下载 0 B', mode: '-', ip: '100.64.12.10', os: 'linux amd64', icon: 'ubuntu', version: '1.5.0-dev20240301' },
    ];
    assert.deepEqual(rows, want);
    assert.deepEqual(await t.page.locator('.machine-list .vxe-header--column .vxe-cell--title').allTextContents(), ['设备名', '模式', 'IP', '系统']);
    await t.shot('device-list-home');

    // the address drop-down of a row copies
    await t.page.hover('.vxe-body--row >> nth=2 >> .col-ip .dropdown-anchor');
    const items = t.page.locator('.copy-item:visible');
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(), ['100.64.12.4', 'fd7a:115c:a1e0::c04', 'mama-ipad']);
    await items.first().click();
    await t.page.waitForSelector('.toast');
    assert.deepEqual(await toasts(t), ['复制“100.64.12.4”成功！']);

    // the system cell opens the full version on a click
    await t.page.click('.vxe-body--row >> nth=3 >> .col-os .dropdown-anchor');
    await t.page.locator('.full-version:visible').waitFor();
    assert.equal(await t.page.locator('.full-version:visible').textContent(), '1.4.0-t1a2b3c-gdeadbeef');
    await t.page.click('.search-input');
    await t.page.locator('.full-version:visible').waitFor({ state: 'hidden' });
    // and closes when the list scrolls
    await t.page.click('.vxe-body--row >> nth=3 >> .col-os .dropdown-anchor');
    await t.page.locator('.full-version:visible').waitFor();
    await t.page.evaluate(() => (document.querySelector('.machine-list .vxe-table--body-wrapper').scrollTop = 40));
    await t.page.locator('.full-version:visible').waitFor({ state: 'hidden' });
  }));

test('device list search and empty texts', async (s) => {
  const peers = homePeers.concat([{ host: 'cam-192', os: 'linux', ips: ['100.64.13.1'], online: true }, { host: 'lab', os: 'linux', ips: ['192.168.50.2'], online: true }]);
  await withRunning(network({ peers }), async (t) => {
    const names = () => t.page.locator('.machine-list .peer-name').allTextContents();
    const cases = [
      { text: '192', how: 'enter', want: ['cam-192', 'lab'] },
      { text: '  HOME-NAS ', how: 'button', want: ['home-nas'] },
      { text: '100.64.12.4', how: 'enter', want: ['mama-ipad'] },
      // IPv6 addresses and DNS names are not searched
      { text: 'fd7a', how: 'enter', want: [], empty: '没有符合搜索的设备' },
      { text: '', how: 'enter', want: peers.map((p) => p.host.toLowerCase()).map((h) => (h === '妈妈的ipad' ? 'mama-ipad' : h)) },
    ];
    for (const c of cases) {
      await s.test(`${JSON.stringify(c.text)} by ${c.how}`, async () => {
        await t.page.fill('.search-input', c.text);
        if (c.how === 'enter') await t.page.press('.search-input', 'Enter');
        else await t.page.click('.search-button');
        await t.page.waitForFunction((n) => document.querySelectorAll('.machine-list .peer-name').length === n, c.want.length);
        assert.deepEqual(await names(), c.want);
        if (c.empty) assert.equal(await t.page.textContent('.empty-text'), c.empty);
      });
    }
  });
  await withRunning(network({ peers: [] }), async (t) => {
    assert.equal(await t.page.textContent('.empty-text'), '请继续在另一台设备上安装软件组成局域网');
  });
});

test('outside text is shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const peers = [{ host: evil, dns: '', computed: '', os: '<b>os</b>', osVersion: 'x', ips: ['100.64.0.9'], online: true, version: '<i>1</i>-t' }];
  const net = network({ peers });
  net.prefs.AdvertiseTags = ['<script>window.__pwned=2</script>'];
  net.prefs.Config.LoginName = '<svg onload="window.__pwned=3">';
  await withRunning(net, async (t) => {
    assert.equal(await t.page.textContent('.peer-name'), evil);
    assert.equal(await t.page.textContent('.login-name'), '<svg onload="window.__pwned=3">');
    await t.page.click('[aria-label="选项设置"]');
    assert.equal(await t.page.textContent('.chip-text'), '<script>window.__pwned=2</script>');
    // a copied value in the toast stays text too
    await t.page.click('[aria-label="设备列表"]');
    await t.page.hover('.col-ip .dropdown-anchor');
    await t.page.locator('.copy-item:visible').first().waitFor();
    await t.notify({ Prefs: { AdvertiseTags: [] } });
    assert.equal(await t.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await t.page.$('img[src="x"]'), null);
  });
});
