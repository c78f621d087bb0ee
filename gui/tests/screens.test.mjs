// Settings, machine information and the exit-node screen: every control and
// the call it makes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openRunning } from './harness.mjs';
import { network, snapshot } from './fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(async () => browser && browser.close());

async function withScreen(net, screen, fn) {
  const t = await openRunning(browser, net);
  try {
    await t.page.click(`[aria-label="${screen}"]`);
    await fn(t);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
}

const edits = async (t) => (await t.calls('appEditPrefs')).map((c) => c.args[0]);
const toggle = (t, label) => t.page.locator('label.toggle').filter({ has: t.page.locator('.toggle-label', { hasText: new RegExp(`^${label}$`) }) });
const isOn = async (t, label) => (await toggle(t, label).getAttribute('class')).split(' ').includes('on');

async function box(t) {
  await t.page.waitForSelector('.msgbox');
  return {
    title: await t.page.textContent('.msgbox-title'),
    message: await t.page.textContent('.msgbox-message'),
    buttons: (await t.page.locator('.msgbox-buttons .btn').allTextContents()).map((b) => b.trim()),
  };
}
async function answer(t, ok) {
  await t.page.click(ok ? '.msgbox-ok' : '.msgbox-cancel');
  await t.page.waitForSelector('.msgbox', { state: 'detached' });
}

test('settings switches', async (s) => {
  const cases = [
    { label: '允许连接进入', tip: '启用后其它机器才可以访问到该设备', prefs: { ShieldsUp: false }, on: true, sends: { ShieldsUp: true, ShieldsUpSet: true }, after: { ShieldsUp: true } },
    { label: '允许连接进入', prefs: { ShieldsUp: true }, on: false, sends: { ShieldsUp: false, ShieldsUpSet: true }, after: { ShieldsUp: false } },
    { label: '使用云雀网络DNS设置', prefs: { CorpDNS: true }, on: true, sends: { CorpDNS: false, CorpDNSSet: true }, after: { CorpDNS: false } },
    { label: '使用云雀网络子网路由', tip: '启用后其它机器发布的路由信息将在本机生效', prefs: { RouteAll: false }, on: false, sends: { RouteAll: true, RouteAllSet: true }, after: { RouteAll: true } },
    { label: '启用无人值守模式', prefs: { ForceDaemon: false }, on: false, sends: { ForceDaemon: true, ForceDaemonSet: true }, after: { ForceDaemon: true },
      tip: '启用无人值守模式， 开机后无需登录进入系统 云雀网络即可工作。\n在无人值守模式下，云雀 会在您退出或注销系统 时继续运行，\n即使机器重新启动或其他用户登录也会继续保持运行。' },
    { label: '系统登录自动运行软件', note: { AutoStartup: false }, on: false, autostart: [true], afterNote: { AutoStartup: true } },
    { label: '系统登录自动运行软件', note: { AutoStartup: true }, on: true, autostart: [false], afterNote: { AutoStartup: false } },
  ];
  const t = await openRunning(browser, network());
  try {
    await t.page.click('[aria-label="选项设置"]');
    assert.deepEqual(await t.page.locator('.toggle-label').allTextContents(), [
      '允许连接进入', '使用云雀网络DNS设置', '使用云雀网络子网路由', '系统登录自动运行软件', '启用无人值守模式',
    ]);
    await t.shot('settings');
    for (const c of cases) {
      await s.test(`${c.label} from ${c.on ? 'on' : 'off'}`, async () => {
        if (c.prefs) await t.notify({ Prefs: c.prefs });
        if (c.note) await t.notify(c.note);
        assert.equal(await isOn(t, c.label), c.on);
        if (c.tip) assert.equal(await toggle(t, c.label).getAttribute('title'), c.tip);
        await t.clearCalls();
        await toggle(t, c.label).click();
        if (c.sends) assert.deepEqual(await edits(t), [c.sends]);
        else assert.deepEqual(await edits(t), []);
        assert.deepEqual((await t.calls('appUpdateAutostartup')).map((x) => x.args), c.autostart ? [c.autostart] : []);
        // the switch shows the daemon's state, not the click, until it answers
        assert.equal(await isOn(t, c.label), c.on);
        await t.notify(c.after ? { Prefs: c.after } : c.afterNote);
        assert.equal(await isOn(t, c.label), !c.on);
      });
    }
    await s.test('a switch flips from the keyboard', async () => {
      await t.clearCalls();
      await toggle(t, '使用云雀网络DNS设置').locator('input').focus();
      await t.page.keyboard.press('Space');
      assert.deepEqual(await edits(t), [{ CorpDNS: true, CorpDNSSet: true }]);
    });
  } finally {
    await t.close();
  }
});

test('the subnet-routes switch needs a host record that is not a QNAP', async (s) => {
  const cases = [
    { name: 'Ubuntu', osVersion: 'Ubuntu 22.04.4 LTS', shown: true },
    { name: 'QNAP', osVersion: 'QTS 5.1 qnap', shown: false },
    { name: 'no host record', osVersion: null, shown: false },
  ];
  for (const c of cases) {
    await s.test(c.name, async () => {
      const net = network({ osVersion: c.osVersion || '' });
      if (c.osVersion === null) delete net.netmap.Hostinfo;
      await withScreen(net, '选项设置', async (t) => {
        assert.equal(await toggle(t, '使用云雀网络子网路由').count(), c.shown ? 1 : 0);
      });
    });
  }
});

test('settings card, log-out and tags', () =>
  withScreen(network(), '选项设置', async (t) => {
    const p = t.page;
    assert.equal(await p.textContent('.card-name'), 'jing-laptop');
    assert.equal(await p.textContent('.card-sub'), '诊断网络状态');
    await p.click('.logout-button');
    assert.deepEqual(await box(t), { title: '您确认要退出账号吗？', message: '退出后您将无法与云雀网络设备进行通讯！', buttons: ['取消', '确定'] });
    await answer(t, false);
    assert.deepEqual(await t.calls('appLogout'), []);
    // the log-out button does not open the machine information
    assert.equal(await p.locator('.network-info').count(), 0);
    await p.click('.logout-button');
    await box(t);
    await answer(t, true);
    assert.deepEqual(await t.calls('appLogout'), [{ name: 'appLogout', args: [false] }]);

    // tags: Enter adds the trimmed text, × removes, blanks add nothing
    assert.equal(await p.getAttribute('.tag-input', 'placeholder'), '+ 标签');
    await t.clearCalls();
    await p.fill('.tag-input', '  tag:new ');
    await p.press('.tag-input', 'Enter');
    await p.fill('.tag-input', '   ');
    await p.press('.tag-input', 'Enter');
    assert.deepEqual(await edits(t), [{ AdvertiseTags: ['tag:laptop', 'tag:new'], AdvertiseTagsSet: true }]);
    await t.notify({ Prefs: { AdvertiseTags: ['tag:laptop', 'tag:new'] } });
    assert.deepEqual(await p.locator('.chip-text').allTextContents(), ['tag:laptop', 'tag:new']);
    await t.clearCalls();
    await p.click('.chip >> nth=0 >> .chip-remove');
    assert.deepEqual(await edits(t), [{ AdvertiseTags: ['tag:new'], AdvertiseTagsSet: true }]);
    // no tags at all (null)
    await t.notify({ Prefs: { AdvertiseTags: null } });
    assert.equal(await p.locator('.chip').count(), 0);
  }));

test('routes', async (s) => {
  const net = network();
  net.prefs.AdvertiseRoutes = ['192.168.7.0/24', '0.0.0.0/0', '10.20.0.0/16', '::/0'];
  await withScreen(net, '选项设置', async (t) => {
    const p = t.page;
    const editor = (i) => p.locator('.route-editor').nth(i);
    const reset = async () => {
      await t.notify({ Prefs: { AdvertiseRoutes: ['192.168.7.0/24', '0.0.0.0/0', '10.20.0.0/16', '::/0'] } });
      await t.clearCalls();
    };
    await s.test('editors, placeholders and approval warnings', async () => {
      assert.equal(await p.getAttribute('.routes-title', 'title'), '该节点作为网关， 其它设备可以通过该节点访问添加的路由地址， 每个路由地址需要管理员审批后生效');
      assert.equal((await p.textContent('.add-route')).trim(), '+ 添加路由');
      const shown = await p.$$eval('.route-editor', (els) => els.map((e) => [e.querySelector('input').value, e.classList.contains('warn'), e.title]));
      // 192.168.7.0/24 is in the self node's AllowedIPs, 10.20.0.0/16 is not
      assert.deepEqual(shown, [['192.168.7.0/24', false, ''], ['10.20.0.0/16', true, '等待管理员审批']]);
      assert.equal(await p.getAttribute('.route-input >> nth=0', 'placeholder'), '__.__.__.__ / __');
    });
    const cases = [
      { name: 'an edited route replaces the old one in place', editor: 1, text: '10.30.0.0/16', how: 'Enter',
        sends: ['192.168.7.0/24', '0.0.0.0/0', '10.30.0.0/16', '::/0'] },
      { name: 'the check icon saves too', editor: 0, text: '192.168.8.0/24', how: 'check',
        sends: ['192.168.8.0/24', '0.0.0.0/0', '10.20.0.0/16', '::/0'] },
      { name: 'an unchanged route is not sent', editor: 0, text: '192.168.7.0/24', how: 'Enter', sends: null },
      { name: 'an incomplete route is not sent', editor: 0, text: '192.168.7.0', how: 'check', sends: null },
      { name: 'a route already in the list is refused with an alert', editor: 0, text: '10.20.0.0/16', how: 'Enter', sends: null,
        alert: '10.20.0.0/16已存在，请勿重复添加!' },
      { name: 'a new route is appended', editor: 'new', text: '172.16.0.0/12', how: 'Enter',
        sends: ['192.168.7.0/24', '0.0.0.0/0', '10.20.0.0/16', '::/0', '172.16.0.0/12'], editorsAfter: 2 },
      { name: 'a new route that exists is refused', editor: 'new', text: '192.168.7.0/24', how: 'check', sends: null,
        alert: '192.168.7.0/24已存在，请勿重复添加!', editorsAfter: 3 },
      { name: 'deleting a route sends the list without it', editor: 0, remove: true,
        sends: ['0.0.0.0/0', '10.20.0.0/16', '::/0'] },
      { name: 'deleting a new editor only removes it', editor: 'new', remove: true, sends: null, editorsAfter: 2 },
    ];
    for (const c of cases) {
      await s.test(c.name, async () => {
        await reset();
        let e = editor(c.editor);
        if (c.editor === 'new') {
          await p.click('.add-route');
          e = editor(2);
          assert.equal(await e.locator('input').inputValue(), '');
        }
        if (c.remove) {
          await e.locator('.route-remove').click();
        } else {
          await e.locator('input').fill(c.text);
          if (c.how === 'Enter') await e.locator('input').press('Enter');
          else await e.locator('.route-save').click();
        }
        if (c.alert) {
          assert.deepEqual(await box(t), { title: '提示', message: c.alert, buttons: ['确定'] });
          await answer(t, true);
        }
        assert.deepEqual(await edits(t), c.sends ? [{ AdvertiseRoutes: c.sends, AdvertiseRoutesSet: true }] : []);
        if (c.editorsAfter !== undefined) assert.equal(await p.locator('.route-editor').count(), c.editorsAfter);
        // leave no unsaved editor behind for the next case
        while ((await p.locator('.route-editor').count()) > 2) await editor(2).locator('.route-remove').click();
      });
    }
    await s.test('typing a route', async () => {
      await reset();
      await p.click('.add-route');
      const input = editor(2).locator('input');
      const typed = [
        ['192', '192.'],
        ['168', '192.168.'],
        ['1', '192.168.1'],
        ['.', '192.168.1.'],
        ['0', '192.168.1.0/'],
        ['x', '192.168.1.0/'],
        ['3', '192.168.1.0/3'],
        ['3', '192.168.1.0/3'],
        ['2', '192.168.1.0/32'],
      ];
      for (const [keys, want] of typed) {
        await input.pressSequentially(keys);
        assert.equal(await input.inputValue(), want, keys);
      }
      assert.ok(await editor(2).locator('.route-save.enabled').count());
      await input.press('Backspace');
      assert.equal(await input.inputValue(), '192.168.1.0/3');
      for (let i = 0; i < 4; i++) await input.press('Backspace');
      assert.equal(await input.inputValue(), '192.168.1');
      assert.equal(await editor(2).locator('.route-save.enabled').count(), 0);
      await input.fill('');
      await input.pressSequentially('10');
      assert.equal(await input.inputValue(), '10');
      await t.shot('settings-routes');
    });
  });
});

test('machine information', async (s) => {
  const rows = async (t) =>
    t.page.$$eval('.network-info tr', (trs) =>
      trs.map((tr) => [tr.querySelector('th').textContent, tr.querySelector('th').title, tr.querySelector('td').innerText.replace(/\s+/g, ' ').trim()]),
    );
  await s.test('every row of the home network', () =>
    withScreen(network(), '选项设置', async (t) => {
      await t.page.click('.card');
      await t.page.waitForSelector('.network-info');
      assert.equal(await t.page.textContent('.info-head'), '本机信息');
      assert.deepEqual(await t.page.locator('.info-section').allTextContents(), ['本地网络环境', '本机信息']);
      await t.shot('machine-information');
      assert.deepEqual(await rows(t), [
        ['认证过期', '', '2027-04-01T08:00:00Z'],
        ['对称型NAT', '对称型NAT可能无法直接建立直连通讯', '否'],
        ['端口回流', '端口回流 Hairpinning', '是'],
        ['IPv6', '', '是'],
        ['UDP', '', '是'],
        ['UPnP', '', '是'],
        ['PCP', '', '否'],
        ['NAT-PM', '', '否'],
        ['日志ID', '', 'b0c2e4f6a8b0c2e4f6a8b0c2e4f6a8b0c2e4f6a8 复制'],
        ['机器名称', '', 'jing-laptop 复制'],
        ['域名', '自动为这台机器分配的 DNS 名称,您可以通过该名称访问到该设备', 'jing-laptop.chen-home.larkmesh.net. 复制'],
        ['系统主机名', '系统主机名从机器的操作系统获取，并用作机器的默认名称如果机器名称与网络上已经存在的机器冲突或已由管理员手动重命名，则机器名称可能与操作系统主机名不同。', 'jing-laptop'],
        ['操作系统', '', 'linux amd64'],
        ['客户端版本', '', '1.4.0-t1a2b3c-gdeadbeef'],
        ['虚拟 IPv4', '您的私有局域网中这台主机的IPv4地址', '100.64.12.7 复制'],
        ['虚拟 IPv6', '您的私有局域网中这台主机的IPv6地址,即使您的ISP不支持IPV6，您在云雀的连接中也支持IPv6', 'fd7a:115c:a1e0::c07 复制'],
        ['网络端点', '', '203.0.113.45:41641 192.168.1.34:41641'],
        // San Francisco has only an IPv6 latency and is not preferred
        ['中继', '中继服务器的延迟，在机器无法点对点连接时使用。 打钩选标记表示首选的中继服务器。', 'Frankfurt: 24.61 ms Singapore: 171.3 ms'],
      ]);
      assert.equal(await t.page.locator('.relay b').first().textContent(), 'Frankfurt');
      assert.equal(await t.page.locator('.relay').nth(0).locator('.preferred').count(), 1);
      assert.equal(await t.page.locator('.relay').nth(1).locator('.preferred').count(), 0);
      // the log ID button copies the whole value
      await t.page.click('tr[data-row="日志ID"] .copy-btn');
      await t.page.waitForSelector('.toast');
      assert.deepEqual(await t.page.locator('.toast').allTextContents(), ['复制“b0c2e4f6a8b0c2e4f6a8b0c2e4f6a8b0c2e4f6a8ffff0000”成功！']);
      await t.page.click('.endpoint >> nth=1');
      await t.page.waitForFunction(() => document.querySelectorAll('.toast').length === 2);
    }),
  );
  const hidden = [
    { name: 'zero key expiry', change: (n) => (n.status.Self.KeyExpiry = '0001-01-01T00:00:00Z'), gone: ['认证过期'] },
    { name: 'no key expiry', change: (n) => delete n.status.Self.KeyExpiry, gone: ['认证过期'] },
    { name: 'no log ID', change: (n) => delete n.netmap.Hostinfo.BackendLogID, gone: ['日志ID'] },
    { name: 'IPv4 only', change: (n) => (n.status.Self.LarkmeshIPs = ['100.64.12.7']), gone: ['虚拟 IPv6'] },
    { name: 'IPv6 only', change: (n) => (n.status.Self.LarkmeshIPs = ['fd7a:115c:a1e0::c07']), gone: ['虚拟 IPv4'] },
    { name: 'no relay map', change: (n) => delete n.netmap.ZAROMap, gone: ['中继'] },
    { name: 'a preferred relay without latency', change: (n) => (n.netmap.Hostinfo.NetInfo.PreferredZARO = 3), gone: [],
      relays: ['Frankfurt: 24.61 ms', 'Singapore: 171.3 ms', 'San Francisco:'] },
  ];
  for (const c of hidden) {
    await s.test(c.name, async () => {
      const net = network();
      c.change(net);
      await withScreen(net, '选项设置', async (t) => {
        await t.page.click('.card');
        await t.page.waitForSelector('.network-info');
        const labels = (await rows(t)).map((r) => r[0]);
        for (const g of c.gone) assert.ok(!labels.includes(g), g);
        assert.equal(labels.length, 18 - c.gone.length);
        if (c.relays) {
          assert.deepEqual((await t.page.locator('.relay').allInnerTexts()).map((x) => x.trim()), c.relays);
          assert.equal(await t.page.locator('.relay').nth(2).locator('.preferred').count(), 1);
        }
      });
    });
  }
});

test('exit-node screen', () =>
  withScreen(network(), '网络出口', async (t) => {
    const p = t.page;
    const lan = '本地局域网节点也通过出口节点访问';
    const offer = '允许本机作为出口节点';
    await t.shot('exit-node');
    assert.equal(await isOn(t, lan), false);
    await toggle(t, lan).click();
    assert.deepEqual(await edits(t), [{ ExitNodeAllowLANAccess: true, ExitNodeAllowLANAccessSet: true }]);

    // offering: confirmation first, then the other routes keep their place
    await t.clearCalls();
    assert.equal(await isOn(t, offer), false);
    await toggle(t, offer).click();
    assert.deepEqual(await box(t), {
      title: '您确定要将本机作为出口节点运行吗?',
      message: '作为出口节点意味着您的网络中其他设备可以通过这台计算机的 IP网络 地址传输所有流量。',
      buttons: ['取消', '确定'],
    });
    await answer(t, false);
    assert.deepEqual(await edits(t), []);
    // closing the box by a click beside it declines too
    await toggle(t, offer).click();
    await box(t);
    await p.mouse.click(5, 5);
    await p.waitForSelector('.msgbox', { state: 'detached' });
    assert.deepEqual(await edits(t), []);
    await toggle(t, offer).click();
    await box(t);
    await answer(t, true);
    assert.deepEqual(await edits(t), [{ AdvertiseRoutes: ['192.168.7.0/24', '10.20.0.0/16', '0.0.0.0/0', '::/0'], AdvertiseRoutesSet: true }]);

    // on, and neither exit route approved: a warning
    await t.notify({ Prefs: { AdvertiseRoutes: ['::/0', '192.168.7.0/24', '10.20.0.0/16'] } });
    assert.equal(await isOn(t, offer), true);
    assert.ok((await toggle(t, offer).getAttribute('class')).includes('warn'));
    assert.equal(await toggle(t, offer).getAttribute('title'), '等待管理员审批');
    const approved = network();
    approved.netmap.SelfNode.AllowedIPs.push('::/0');
    await t.notify({ NetMap: approved.netmap });
    assert.ok(!(await toggle(t, offer).getAttribute('class')).includes('warn'));

    // turning off removes exactly the two exit routes, at once
    await t.clearCalls();
    await toggle(t, offer).click();
    assert.equal(await p.locator('.msgbox').count(), 0);
    assert.deepEqual(await edits(t), [{ AdvertiseRoutes: ['192.168.7.0/24', '10.20.0.0/16'], AdvertiseRoutesSet: true }]);

    // the exit-node choice
    assert.equal(await p.textContent('.exit-title'), '选择出口节点：');
    const choices = () => p.$$eval('.exit-choice', (ls) => ls.map((l) => [l.textContent.trim(), l.querySelector('input').checked]));
    assert.deepEqual(await choices(), [['Living-Room-Mac', false], ['router', false]]);
    await t.clearCalls();
    await p.click('.exit-choice >> nth=1 >> input');
    assert.deepEqual(await edits(t), [{ ExitNodeID: 'nROUTERCNTRL', ExitNodeIDSet: true, ExitNodeIP: '100.64.12.9', ExitNodeIPSet: true }]);
    assert.deepEqual(await choices(), [['Living-Room-Mac', false], ['router', false]]);
    await t.notify({ Prefs: { ExitNodeID: 'nROUTERCNTRL', ExitNodeIP: '100.64.12.9' } });
    assert.deepEqual(await choices(), [['Living-Room-Mac', false], ['router', true]]);
    await t.clearCalls();
    await p.click('.exit-choice >> nth=1 >> input');
    assert.deepEqual(await edits(t), [{ ExitNodeID: '', ExitNodeIDSet: true, ExitNodeIP: '', ExitNodeIPSet: true }]);
  }));

test('no exit-node choice without offers', async () => {
  const net = network({ peers: [{ host: 'a', os: 'linux', ips: ['100.64.0.2'], online: true }] });
  await withScreen(net, '网络出口', async (t) => {
    assert.equal(await t.page.locator('.exit-title').count(), 0);
    assert.equal(await t.page.locator('.exit-choice').count(), 0);
  });
});
