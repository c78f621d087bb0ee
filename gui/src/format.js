// Pure helpers shared by the store and the views: names, address lists,
// counters, versions, operating-system icons and route text entry.

export function ipv4s(list) {
  return (list || []).filter((a) => !a.includes(':'));
}

export function ipv6s(list) {
  return (list || []).filter((a) => a.includes(':'));
}

export function firstIPv4(record) {
  return ipv4s(record && record.LarkmeshIPs)[0];
}

// The name a node is shown by: its DNS name without the network's suffix,
// else the name the map computed for it, else its DNS name, else its host name.
export function shortDNSName(record, atMap, suffix) {
  const name = record.DNSName || '';
  if (suffix && name.endsWith(suffix)) return name.slice(0, name.length - suffix.length - 1);
  if (atMap && atMap.ComputedName) return atMap.ComputedName;
  if (name) return name;
  return record.HostName;
}

export function yesno(v) {
  return v ? '是' : '否';
}

export function version(v) {
  if (typeof v !== 'string') return v;
  const at = v.indexOf('-');
  if (at < 0) return v;
  const head = v.slice(0, at);
  const rest = v.slice(at + 1);
  return rest.startsWith('dev') ? `${head}-${rest.split('-')[0]}` : head;
}

const threeDigits = new Intl.NumberFormat(undefined, { maximumSignificantDigits: 3 });
const noFraction = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
// A locale that does not write pi as 3.14 at three significant digits gets
// its text cut to two digits after the last "." plus its final character.
const localeOK = threeDigits.format(Math.PI) === '3.14';

function sig3(n) {
  const s = threeDigits.format(n);
  if (localeOK) return s;
  const dot = s.lastIndexOf('.');
  return dot < 0 ? s : s.slice(0, dot + 3) + s.slice(-1);
}

function scaled(q) {
  return q >= 1000 ? noFraction.format(q) : sig3(q);
}

// Transfer counters in base 1024; callers append "B".
export function byteCount(v) {
  if (typeof v !== 'number' || Number.isNaN(v)) return '0 ';
  const K = 1024;
  const M = K * K;
  const G = M * K;
  const T = G * K;
  if (v > T * 1000) return `${noFraction.format(v / T)} T`;
  if (v > T) return `${sig3(v / T)} T`;
  if (v > G) return `${scaled(v / G)} G`;
  if (v > M) return `${scaled(v / M)} M`;
  if (v > K) return `${scaled(v / K)} K`;
  return `${Math.round(v)} `;
}

// The icon for a device's operating system: the first keyword found in its
// OS and OS version, in this order.
const osKeywords = [
  ['debian', 'linux'],
  ['ubuntu', 'ubuntu'],
  ['fedora', 'fedora'],
  ['rhel', 'redhat'],
  ['alpine', 'linux'],
  ['nixos', 'linux'],
  ['openwrt', 'linux'],
  ['macos', 'apple'],
  ['linux', 'linux'],
  ['windows', 'windows'],
];

export function osIcon(os, osVersion) {
  const text = `${os || ''}${osVersion || ''}`.toLowerCase();
  for (const [word, icon] of osKeywords) if (text.includes(word)) return icon;
  return 'desktop';
}

// Route text entry. A text is acceptable while typing when it is up to four
// dot-separated groups of up to three digits (the first with at least one),
// each at most 255, and, after exactly four groups, optionally a slash and up
// to two digits that, if present, are a prefix length from 1 to 32.
const routeShape = /^(\d{1,3})((?:\.\d{0,3}){0,3})(?:\/(\d{0,2}))?$/;

function parseRoute(text) {
  const m = routeShape.exec(text);
  if (!m) return null;
  const groups = [m[1], ...(m[2] ? m[2].slice(1).split('.') : [])];
  const slash = text.includes('/');
  if (slash && groups.length !== 4) return null;
  if (groups.some((g) => g !== '' && Number(g) > 255)) return null;
  const bits = m[3];
  if (bits !== undefined && bits !== '' && (Number(bits) < 1 || Number(bits) > 32)) return null;
  return { groups, slash, bits };
}

// Returns the text the field should hold after the user changed prev to next.
export function enterRouteText(prev, next) {
  if (next === '') return next;
  const parsed = parseRoute(next);
  if (!parsed) return prev;
  if (parsed.slash || next.length < prev.length) return next;
  const groups = parsed.groups.map((g) => (g === '' ? g : String(Number(g))));
  let text = groups.join('.');
  const last = groups[groups.length - 1];
  if (last !== '' && (Number(last) > 25 || Number(last) === 0)) {
    if (groups.length < 4) text += '.';
    else text += '/';
  }
  return text;
}

// A complete route: four groups and a prefix length of 1 to 32.
export function routeComplete(text) {
  const parsed = parseRoute(text);
  return !!parsed && parsed.groups.length === 4 && parsed.groups.every((g) => g !== '') && !!parsed.bits;
}

export const exitRoutes = ['0.0.0.0/0', '::/0'];
export function isExitRoute(r) {
  return exitRoutes.includes(r);
}
