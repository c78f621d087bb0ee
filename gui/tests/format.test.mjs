// The page's pure helpers, run in node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byteCount, enterRouteText, osIcon, routeComplete, shortDNSName, version, yesno } from '../src/format.js';

test('byte counts', () => {
  const K = 1024;
  const n = (v) => new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 }).format(v);
  const cases = [
    [1536, '1.5 K'],
    [500, '500 '],
    [undefined, '0 '],
    ['12', '0 '],
    [NaN, '0 '],
    [1024, '1024 '],
    [0.6, '1 '],
    [K * 1000, `${n(1000)} K`],
    [K * K * 1.234, '1.23 M'],
    [K ** 3 * 5.5, '5.5 G'],
    [K ** 3 * 1010, `${n(1010)} G`],
    [K ** 4 * 2, '2 T'],
    [K ** 4 * 999.4, '999 T'],
    [K ** 4 * 2500.7, `${n(2501)} T`],
  ];
  for (const [v, want] of cases) assert.equal(byteCount(v), want, String(v));
});

test('yes/no and versions', () => {
  assert.equal(yesno(true), '是');
  for (const v of [false, null, undefined]) assert.equal(yesno(v), '否');
  const cases = [
    ['1.4.0', '1.4.0'],
    ['1.52.1-t0abc123-g1234567', '1.52.1'],
    ['1.5.0-dev20240301-t1', '1.5.0-dev20240301'],
    ['1.5.0-dev', '1.5.0-dev'],
    ['1.5.0-', '1.5.0'],
  ];
  for (const [v, want] of cases) assert.equal(version(v), want, v);
});

test('short DNS names', () => {
  const cases = [
    { rec: { DNSName: 'nas.home.example', HostName: 'h' }, at: { ComputedName: 'c' }, suffix: 'home.example', want: 'nas' },
    { rec: { DNSName: 'nas.home.example.', HostName: 'h' }, at: { ComputedName: 'c' }, suffix: 'home.example', want: 'c' },
    { rec: { DNSName: 'nas.other.', HostName: 'h' }, at: {}, suffix: 'home.example', want: 'nas.other.' },
    { rec: { DNSName: '', HostName: 'h' }, at: {}, suffix: '', want: 'h' },
    { rec: { HostName: 'h' }, at: {}, suffix: 'x', want: 'h' },
  ];
  for (const c of cases) assert.equal(shortDNSName(c.rec, c.at, c.suffix), c.want, JSON.stringify(c));
});

test('operating-system icons', () => {
  const cases = [
    ['linux', 'Debian GNU/Linux 12', 'linux'],
    ['linux', 'Ubuntu 22.04', 'ubuntu'],
    ['linux', 'Fedora Linux 39', 'fedora'],
    ['linux', 'RHEL 9', 'redhat'],
    ['linux', 'Alpine 3.19', 'linux'],
    ['linux', 'NixOS 23.11', 'linux'],
    ['linux', 'OpenWrt 23.05', 'linux'],
    ['macOS', '14.4', 'apple'],
    ['windows', '10.0', 'windows'],
    ['iOS', '17.4', 'desktop'],
    ['', undefined, 'desktop'],
    // the first keyword of the list wins, not the first in the text
    ['ubuntu', 'debian-based', 'linux'],
  ];
  for (const [os, v, want] of cases) assert.equal(osIcon(os, v), want, `${os} ${v}`);
});

test('route text entry', () => {
  // [text before, text after the change, what the field then holds]
  const cases = [
    ['', '1', '1'],
    ['1', '10', '10'],
    ['19', '192', '192.'],
    ['', '0', '0.'],
    ['10.', '10.0', '10.0.'],
    ['10.0.0', '10.0.0.5', '10.0.0.5'],
    ['10.0.0.5', '10.0.0.50', '10.0.0.50/'],
    ['10.0.0.', '10.0.0.0', '10.0.0.0/'],
    ['10.0.0.50/', '10.0.0.50/2', '10.0.0.50/2'],
    ['10.0.0.50/2', '10.0.0.50/24', '10.0.0.50/24'],
    ['10.', '10.01', '10.1'],
    ['', '007', '7'],
    // refused: the previous text stays
    ['10.0.0.50/24', '10.0.0.50/245', '10.0.0.50/24'],
    ['10.0.0.50/3', '10.0.0.50/33', '10.0.0.50/3'],
    ['10.0.0.50/', '10.0.0.50/0', '10.0.0.50/'],
    ['1', '1/', '1'],
    ['1.2', '1.256', '1.2'],
    ['1.2.3.4', '1.2.3.4.5', '1.2.3.4'],
    ['', 'a', ''],
    ['', '.', ''],
    ['1', '1234', '1'],
    // deleting leaves the text as typed
    ['192.', '192', '192'],
    ['10.0.0.50/', '10.0.0.50', '10.0.0.50'],
    ['1.', '', ''],
  ];
  for (const [prev, next, want] of cases) assert.equal(enterRouteText(prev, next), want, `${prev} -> ${next}`);
});

test('complete routes', () => {
  for (const t of ['10.0.0.0/8', '192.168.1.0/24', '1.2.3.4/32']) assert.ok(routeComplete(t), t);
  for (const t of ['', '10', '10.0.0', '10.0.0.0', '10.0.0.0/', '10.0.0./8', '10.0.0.0/0', '10.0.0.0/33']) assert.ok(!routeComplete(t), t);
});
