import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, openRunning } from './harness.mjs';
import { network, snapshot } from './fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(async () => browser && browser.close());

async function withPage(fn, opts) {
  const t = await openPage(browser, opts);
  try {
    await fn(t);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
}

test('the page starts behind the waiting overlay and starts the watcher once', () =>
  withPage(async (t) => {
    await t.page.waitForSelector('.waiting');
    assert.equal(await t.page.textContent('.waiting-title'), '正在等待服务');
    assert.deepEqual(
      await t.page.$$eval('.spinner', (els) => els.map((e) => e.getAttribute('aria-label'))),
      ['Loading...', 'Loading...', 'Loading...'],
    );
    const names = (await t.calls()).map((c) => c.name);
    assert.deepEqual(names, ['appLoadUI', 'appStartWatchNotifications']);
    await t.shot('overlay');
  }));

test('notifications merge into the store', async (s) => {
  const cases = [
    {
      name: 'an empty version leaves the version',
      notes: [{ Version: '1.4.2' }, { Version: '' }],
      want: { version: '1.4.2' },
    },
    {
      name: 'no SocketConnected means connected',
      notes: [{ Version: '' }],
      want: { socketConnected: true },
    },
    {
      name: 'a null SocketConnected means connected',
      notes: [{ SocketConnected: false }, { SocketConnected: null }],
      want: { socketConnected: true },
    },
    {
      name: 'SocketConnected false brings the overlay back',
      notes: [{ SocketConnected: true }, { SocketConnected: false }],
      want: { socketConnected: false },
    },
    {
      name: 'AutoStartup is taken when present',
      notes: [{ AutoStartup: true }, { AutoStartup: null }],
      want: { autoStartup: true },
    },
    {
      name: 'Prefs without Config keeps the login name and merges members',
      notes: [
        { Prefs: { Config: { LoginName: 'amy@example.com' }, CorpDNS: false, AdvertiseRoutes: ['10.0.0.0/8'] } },
        { Prefs: { ShieldsUp: true } },
      ],
      want: {
        loginName: 'amy@example.com',
        prefs: {
          AdvertiseRoutes: ['10.0.0.0/8'], AdvertiseTags: null, ControlURL: '', CorpDNS: false,
          ExitNodeID: '', ExitNodeIP: '', Hostname: '', ShieldsUp: true, Config: { LoginName: 'amy@example.com' },
        },
      },
    },
    {
      name: 'NetMap replaces the map and keys its peers',
      notes: [{ NetMap: { Name: 'a.', Peers: [{ Key: 'nodekey:01', Name: 'x.' }, { Key: 'nodekey:02', Name: 'y.' }] } }],
      want: { netmapPeers: { 'nodekey:01': { Key: 'nodekey:01', Name: 'x.' }, 'nodekey:02': { Key: 'nodekey:02', Name: 'y.' } } },
    },
  ];
  for (const c of cases) {
    await s.test(c.name, () =>
      withPage(async (t) => {
        for (const n of c.notes) await t.notify(n);
        const state = await t.state();
        for (const [k, v] of Object.entries(c.want)) assert.deepEqual(state[k], v, k);
        const overlay = await t.page.$('.waiting');
        assert.equal(overlay !== null, !state.socketConnected);
      }),
    );
  }
});

test('initial store values', () =>
  withPage(async (t) => {
    const state = await t.state();
    assert.equal(state.version, '1.0.0');
    assert.equal(state.loginName, '');
    assert.equal(state.socketConnected, false);
    assert.equal(state.autoStartup, undefined);
    assert.deepEqual(state.prefs, {
      AdvertiseRoutes: [], AdvertiseTags: null, ControlURL: '', CorpDNS: true, ExitNodeID: '', ExitNodeIP: '', Hostname: '',
    });
    assert.equal(state.diridIVEEnabled, false);
    assert.deepEqual(state.backendStatus, { BackendState: '-' });
    assert.equal(state.statusIntervalTimer, null);
    const self = await t.page.evaluate(() => window.__store().getters.selfNode);
    assert.deepEqual(self, { ComputedNameWithHost: '', Addresses: [], KeyExpiry: '0001-01-01T00:00:00Z' });
  }));

test('status polls start when the connection is up and stop when it is down', () =>
  withPage(async (t) => {
    await t.page.waitForTimeout(100);
    assert.equal((await t.calls('appBackendStatus')).length, 0);
    await t.notify({ SocketConnected: true });
    // the first poll comes at once, not after the interval
    assert.equal((await t.calls('appBackendStatus')).length, 1);
    assert.notEqual((await t.state()).statusIntervalTimer, null);
    await t.notify({ SocketConnected: false });
    assert.equal((await t.state()).statusIntervalTimer, null);
    await t.clearCalls();
    // Stopped: nothing over more than one interval (2,000 ms), in which a
    // timer left running would have polled.
    await t.page.waitForTimeout(2300);
    assert.equal((await t.calls('appBackendStatus')).length, 0);
    await t.notify({ SocketConnected: true });
    assert.equal((await t.calls('appBackendStatus')).length, 1);
    // Then one poll per interval: the third poll, however late a loaded
    // machine runs the timer, comes no sooner than two intervals after the
    // first (timers never fire early; a little slack for the clock's grain).
    await t.page.waitForFunction(() => window.__pollTimes.length >= 3, null, { timeout: 30000 });
    const at = await t.pollTimes();
    assert.ok(at[2] - at[0] >= 2 * 2000 - 50, `polls at ${at.map((x) => x.toFixed(0)).join(', ')} ms`);
  }));

test('the authentication view follows BackendState', async (s) => {
  const stopped = ['您设备已经断开云雀网络，其它的云雀节点已无法和该设备通讯。', '请点击连接网络重新加入云雀网络.'];
  const cases = [
    { state: 'NeedsLogin', ips: ['100.64.0.1'], lines: ['您设备的认证信息已经过期。 需要重新登录重新验证此设备.'], button: '重新认证', call: 'appStartLogin', shot: 'auth-expired' },
    { state: 'NeedsLogin', ips: [], lines: ['您需要登录云雀授权该设备加入网络后才能使用.'], button: '设备认证授权', call: 'appStartLogin', shot: 'auth-login' },
    { state: 'NeedsLogin', ips: null, lines: ['您需要登录云雀授权该设备加入网络后才能使用.'], button: '设备认证授权', call: 'appStartLogin' },
    { state: 'Stopped', ips: ['100.64.0.1'], lines: stopped, button: '连接网络', call: 'appEditPrefs', shot: 'auth-stopped' },
    { state: 'NoState', lines: ['正在获取网络信息 请稍候...'], shot: 'auth-nostate' },
    { state: 'NeedsMachineAuth', lines: ['此设备已获得授权，但需要获得网络管理员的批准才能连接到网络。'], shot: 'auth-machineauth' },
    { state: 'Starting', lines: ['正在加载中,请稍等...'], shot: 'auth-starting' },
    { state: null, lines: ['正在加载中,请稍等...'], shot: 'auth-nopoll' },
  ];
  for (const c of cases) {
    await s.test(`${c.state} ${JSON.stringify(c.ips)}`, () =>
      withPage(async (t) => {
        await t.notify({ SocketConnected: true });
        if (c.state) await t.status({ BackendState: c.state, LarkmeshIPs: c.ips });
        else await t.status(null);
        await t.page.waitForSelector('.auth');
        assert.equal(await t.page.textContent('.auth-title'), '云雀智能组网');
        assert.deepEqual(await t.page.$$eval('.auth-message p', (ps) => ps.map((p) => p.textContent)), c.lines);
        const button = await t.page.$('.auth-button');
        assert.equal(button === null ? undefined : (await button.textContent()).trim(), c.button);
        if (c.shot) await t.shot(c.shot);
        if (!c.call) return;
        await t.clearCalls();
        await button.click();
        const calls = (await t.calls()).filter((x) => x.name !== 'appBackendStatus');
        if (c.call === 'appEditPrefs') assert.deepEqual(calls, [{ name: 'appEditPrefs', args: [{ WantRunning: true, WantRunningSet: true }] }]);
        else assert.deepEqual(calls, [{ name: c.call, args: [] }]);
      }),
    );
  }
});

test('connect shows its busy text until the call settles', () =>
  withPage(async (t) => {
    await t.page.evaluate(() => {
      window.appEditPrefs = () => new Promise((resolve) => (window.__settle = resolve));
    });
    await t.notify({ SocketConnected: true });
    await t.status({ BackendState: 'Stopped' });
    await t.page.click('.auth-button');
    await t.page.waitForSelector('.auth-button.busy');
    assert.equal((await t.page.textContent('.auth-button')).trim(), '正在建立连接中...');
    assert.equal(await t.page.$eval('.auth-button', (b) => b.disabled), true);
    await t.page.evaluate(() => window.__settle(null));
    await t.page.waitForSelector('.auth-button:not(.busy)');
    assert.equal((await t.page.textContent('.auth-button')).trim(), '连接网络');
  }));

test('a failed poll leaves the last state on screen', () =>
  withPage(async (t) => {
    const net = network();
    await t.notify(snapshot(net));
    await t.status(net.status);
    await t.page.waitForSelector('.desktop');
    await t.statusError('Get "http://local-larkmesh/localapi/v0/status": dial unix: connection refused');
    assert.equal((await t.state()).backendStatus.BackendState, 'Running');
    assert.ok(await t.page.$('.desktop'));
  }));

test('the shipped script runs the main view without errors', async () => {
  const t = await openRunning(browser, network(), { bundleKind: 'shipped' });
  try {
    assert.equal(await t.page.textContent('.login-name'), 'chen.jing@example.com');
    // nothing of the page's insides is left on window
    const own = await t.page.evaluate(() =>
      Object.keys(window).filter((k) => /larkmesh|^_*vue/i.test(k)),
    );
    assert.deepEqual(own, ['__larkmeshPage']);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test('a second evaluation of the script does not mount again', () =>
  withPage(async (t) => {
    await t.page.evaluate(() => window.appLoadUI());
    await t.page.waitForTimeout(100);
    assert.equal(await t.page.$$eval('.root', (els) => els.length), 1);
    assert.equal((await t.calls('appStartWatchNotifications')).length, 1);
  }));
