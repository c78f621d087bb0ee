// Networks for the page tests and the benchmark: the status record of the
// local API, the network map and the preferences, in the shapes the window
// process hands to the page.

const SUFFIX = 'chen-home.larkmesh.net';

function hex(n) {
  return n.toString(16).padStart(64, '0');
}

// One peer in both places: the status record's peer and the map's node.
export function peer(i, p) {
  const key = `nodekey:${hex(0x1000 + i)}`;
  const id = p.id || `n${i}CNTRL`;
  const status = {
    ID: id,
    PublicKey: key,
    HostName: p.host,
    DNSName: p.dns === undefined ? `${p.host.toLowerCase()}.${SUFFIX}.` : p.dns,
    OS: p.os,
    UserID: 1001,
    LarkmeshIPs: p.ips,
    CurAddr: p.curAddr || '',
    Relay: p.relay || '',
    RxBytes: p.rx || 0,
    TxBytes: p.tx || 0,
    Online: !!p.online,
    Active: !!p.active,
    ExitNode: false,
    ExitNodeOption: !!p.exitOption,
    LastSeen: '0001-01-01T00:00:00Z',
  };
  const node = {
    ID: 200 + i,
    StableID: id,
    Name: `${p.host.toLowerCase()}.${SUFFIX}.`,
    Key: key,
    Addresses: p.ips.map((a) => (a.includes(':') ? `${a}/128` : `${a}/32`)),
    AllowedIPs: p.ips.map((a) => (a.includes(':') ? `${a}/128` : `${a}/32`)),
    Endpoints: ['203.0.113.45:41641'],
    ComputedName: p.computed === undefined ? p.host.toLowerCase() : p.computed,
    ComputedNameWithHost: p.host,
  };
  if (p.hostinfo !== false) {
    node.Hostinfo = {
      IPNVersion: p.version || '1.4.0-t1a2b3c-gdeadbeef',
      OS: p.os,
      OSVersion: p.osVersion || '',
      GoArch: p.arch || 'amd64',
      Hostname: p.host,
    };
  }
  return { status, node };
}

export const homePeers = [
  { host: 'Living-Room-Mac', os: 'macOS', osVersion: '14.4.1', arch: 'arm64', ips: ['100.64.12.2', 'fd7a:115c:a1e0::c02'],
    online: true, active: true, curAddr: '192.168.1.21:41641', relay: 'fra', rx: 734003200, tx: 52428800, exitOption: true },
  { host: 'home-nas', os: 'linux', osVersion: 'Debian GNU/Linux 12 (bookworm)', ips: ['100.64.12.3', 'fd7a:115c:a1e0::c03'],
    online: true, active: true, curAddr: '192.168.1.20:41641', relay: 'fra', rx: 10737418240, tx: 3221225472 },
  { host: '妈妈的iPad', dns: 'mama-ipad.chen-home.larkmesh.net.', computed: 'mama-ipad', os: 'iOS', osVersion: '17.4.1', arch: 'arm64',
    ips: ['100.64.12.4', 'fd7a:115c:a1e0::c04'], online: true, active: true, relay: 'sin', rx: 15728640, tx: 2097152, version: '1.3.2-t77' },
  { host: 'jing-iphone', os: 'iOS', osVersion: '17.4.1', arch: 'arm64', ips: ['100.64.12.5'], online: true },
  { host: 'office-pc', os: 'windows', osVersion: '10.0.22631', ips: ['100.64.12.6'], online: false, rx: 500, tx: 1536 },
  { host: 'fedora-box', os: 'linux', osVersion: 'Fedora Linux 39', ips: ['100.64.12.8'], online: true, active: true },
  { host: 'router', os: 'linux', osVersion: 'OpenWrt 23.05', ips: ['100.64.12.9'], online: true, exitOption: true, id: 'nROUTERCNTRL' },
  { host: 'shared-ubuntu', os: 'linux', osVersion: 'Ubuntu 22.04.4 LTS', ips: ['100.64.12.10'], online: true, version: '1.5.0-dev20240301-t1' },
];

export function selfRecords({ ips = ['100.64.12.7', 'fd7a:115c:a1e0::c07'] } = {}) {
  const status = {
    ID: 'nSELFCNTRL',
    PublicKey: `nodekey:${hex(1)}`,
    HostName: 'jing-laptop',
    DNSName: `jing-laptop.${SUFFIX}.`,
    OS: 'linux',
    UserID: 1001,
    LarkmeshIPs: ips,
    Online: true,
    KeyExpiry: '2027-04-01T08:00:00Z',
  };
  const node = {
    ID: 101,
    StableID: 'nSELFCNTRL',
    Name: `jing-laptop.${SUFFIX}.`,
    Key: status.PublicKey,
    KeyExpiry: '2027-04-01T08:00:00Z',
    Addresses: ips.map((a) => (a.includes(':') ? `${a}/128` : `${a}/32`)),
    AllowedIPs: ips.map((a) => (a.includes(':') ? `${a}/128` : `${a}/32`)).concat(['192.168.7.0/24']),
    Endpoints: ['203.0.113.45:41641', '192.168.1.34:41641'],
    ComputedName: 'jing-laptop',
    ComputedNameWithHost: 'jing-laptop',
    Hostinfo: { OS: 'linux', GoArch: 'amd64', Hostname: 'jing-laptop', IPNVersion: '1.4.0-t1a2b3c-gdeadbeef' },
  };
  return { status, node };
}

// A whole network: status record, network map and preferences.
export function network({ peers = homePeers, state = 'Running', magicDNS = true, osVersion = 'Ubuntu 22.04.4 LTS' } = {}) {
  const self = selfRecords();
  const Peer = {};
  const nodes = [];
  peers.forEach((p, i) => {
    const { status, node } = peer(i, p);
    Peer[status.PublicKey] = status;
    nodes.push(node);
  });
  const status = {
    Version: '1.4.0-t1a2b3c-gdeadbeef',
    BackendState: state,
    AuthURL: '',
    LarkmeshIPs: self.status.LarkmeshIPs,
    Self: self.status,
    Health: [],
    DiridIVESuffix: SUFFIX,
    CurrentVeradoz: { Name: 'example.com', DiridIVESuffix: SUFFIX, DiridIVEEnabled: magicDNS },
    Peer,
    User: { 1001: { ID: 1001, LoginName: 'chen.jing@example.com', DisplayName: 'Chen Jing' } },
  };
  const netmap = {
    SelfNode: self.node,
    Name: `jing-laptop.${SUFFIX}.`,
    Peers: nodes,
    Hostinfo: {
      IPNVersion: '1.4.0-t1a2b3c-gdeadbeef',
      BackendLogID: 'b0c2e4f6a8b0c2e4f6a8b0c2e4f6a8b0c2e4f6a8ffff0000',
      OS: 'linux',
      OSVersion: osVersion,
      GoArch: 'amd64',
      Hostname: 'jing-laptop',
      NetInfo: {
        MappingVariesByDestIP: false,
        HairPinning: true,
        WorkingIPv6: true,
        WorkingUDP: true,
        UPnP: true,
        PMP: false,
        PCP: null,
        PreferredZARO: 1,
        ZAROLatency: { '1-v4': 0.024612, '2-v4': 0.1713, '2-v6': 0.2, '3-v6': 0.1489 },
      },
    },
    ZAROMap: {
      Regions: {
        1: { RegionID: 1, RegionCode: 'fra', RegionName: 'Frankfurt' },
        2: { RegionID: 2, RegionCode: 'sin', RegionName: 'Singapore' },
        3: { RegionID: 3, RegionCode: 'sfo', RegionName: 'San Francisco' },
      },
    },
  };
  const prefs = {
    ControlURL: 'https://control.larkmesh.com',
    RouteAll: true,
    ExitNodeID: '',
    ExitNodeIP: '',
    ExitNodeAllowLANAccess: false,
    CorpDNS: true,
    WantRunning: true,
    ShieldsUp: false,
    AdvertiseTags: ['tag:laptop'],
    Hostname: '',
    ForceDaemon: false,
    AdvertiseRoutes: ['192.168.7.0/24', '10.20.0.0/16'],
    Config: { LoginName: 'chen.jing@example.com' },
  };
  return { status, netmap, prefs };
}

// The first notification of a window: the snapshot with everything.
export function snapshot(net, extra = {}) {
  return Object.assign(
    { Version: '1.4.0-t1a2b3c-gdeadbeef', SocketConnected: true, AutoStartup: false, State: 6, Prefs: net.prefs, NetMap: net.netmap },
    extra,
  );
}

// n generated peers, for large networks.
export function manyPeers(n) {
  const oses = [
    ['linux', 'Debian GNU/Linux 12'],
    ['windows', '10.0.22631'],
    ['macOS', '14.4'],
    ['iOS', '17.4'],
    ['linux', 'Ubuntu 22.04'],
  ];
  const out = [];
  for (let i = 0; i < n; i++) {
    const [os, osVersion] = oses[i % oses.length];
    const a = 64 + (i >> 16);
    out.push({
      host: `node-${String(i).padStart(5, '0')}`,
      os,
      osVersion,
      ips: [`100.${a}.${(i >> 8) & 255}.${i & 255}`, `fd7a:115c:a1e0::${i.toString(16)}`],
      online: i % 3 !== 0,
      active: i % 5 === 0,
      curAddr: i % 10 === 0 ? `198.51.100.${i % 250}:41641` : '',
      relay: 'fra',
      rx: i * 1234,
      tx: i * 567,
      exitOption: i % 500 === 0,
    });
  }
  return out;
}

// The home network with long names: the account, this machine, devices (one
// with a Chinese host name and a long ASCII name), exit nodes, a tag.
export function longNamesNetwork() {
  const peers = homePeers.concat([
    { host: 'zhang-wei-macbook-pro-2023-in-the-meeting-room-by-the-window', os: 'macOS', osVersion: '14.4.1', arch: 'arm64',
      ips: ['100.100.100.100', 'fd7a:115c:a1e0::6464'], online: true, active: true, curAddr: '192.168.1.21:41641', exitOption: true },
    { host: '王芳的办公室笔记本电脑（楼上打印机旁边那台新的）', dns: 'wang-fang-office-laptop-upstairs.chen-home.larkmesh.net.',
      computed: 'wang-fang-office-laptop-upstairs-next-to-the-printer', os: 'windows', osVersion: '10.0.22631.3447', arch: 'arm64',
      ips: ['100.127.255.254'], online: true, active: true, relay: 'fra', version: '1.58.2-t0123456789abcdef-gabcdef0123456789' },
    { host: 'build-server-rack-07-with-the-long-name-in-the-basement.corp.example-holdings.com',
      computed: 'build-server-rack-07-with-the-long-name-in-the-basement', os: 'linux', osVersion: 'Red Hat Enterprise Linux 9.3 (Plow)',
      ips: ['100.64.200.201'], online: true, exitOption: true },
  ]);
  const net = network({ peers });
  const self = 'jing-thinkpad-x1-carbon-gen11-home-office-desk';
  Object.assign(net.netmap.SelfNode, { ComputedName: self, ComputedNameWithHost: self, Name: `${self}.${SUFFIX}.` });
  net.netmap.Name = `${self}.${SUFFIX}.`;
  net.netmap.Hostinfo.Hostname = self;
  net.status.Self.HostName = self;
  net.prefs.Config.LoginName = 'chen.jing.platform-engineering@example-holdings.com';
  net.prefs.AdvertiseTags = ['tag:engineering-workstations-with-a-long-tag-name-for-the-build-farm-in-the-basement', 'tag:laptop'];
  return net;
}
