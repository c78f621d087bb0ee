// The page's central state: what notifications and status polls said last.
//
// Large records (the status, the network map and the peer rows) are frozen
// before they enter the state, so Vue does not make them reactive; a status
// poll that brings nothing new leaves the state untouched, so nothing renders.
import Vue from 'vue';
import Vuex from 'vuex';
import pathify from 'vuex-pathify';
import * as api from './api.js';
import { shortDNSName } from './format.js';

Vue.use(Vuex);

export const STATUS_INTERVAL_MS = 2000;

export function initialState() {
  return {
    version: '1.0.0',
    loginName: '',
    socketConnected: false,
    autoStartup: undefined,
    prefs: {
      AdvertiseRoutes: [],
      AdvertiseTags: null,
      ControlURL: '',
      CorpDNS: true,
      ExitNodeID: '',
      ExitNodeIP: '',
      Hostname: '',
    },
    diridIVEEnabled: false,
    netmap: {},
    netmapPeers: {},
    peers: [],
    backendStatus: { BackendState: '-' },
    selfNode: {},
    statusIntervalTimer: null,
  };
}

function isObject(v) {
  return v !== null && typeof v === 'object';
}

// Deep equality of two JSON values.
export function sameJSON(a, b) {
  if (a === b) return true;
  if (!isObject(a) || !isObject(b)) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJSON(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!(k in b) || !sameJSON(a[k], b[k])) return false;
  return true;
}

// A status record's peer or self record as the views use it: the record's
// members plus atMap (its node in the network map), shortDNSName and rowKey
// (a short key for the table's row caches).
const ROW_EXTRAS = 3;
// The rows of a peers list by public key, for the next poll.
const rowsByKey = new WeakMap();
let rowKeys = 0;
function makeRow(record, atMap, suffix) {
  const row = Object.assign({}, record);
  row.atMap = atMap || {};
  row.shortDNSName = shortDNSName(record, row.atMap, suffix);
  row.rowKey = `r${++rowKeys}`;
  return Object.freeze(row);
}

// Whether row was made from a record equal to this one.
function rowOf(row, record) {
  let n = 0;
  for (const k in record) {
    if (!sameJSON(row[k], record[k])) return false;
    n++;
  }
  return Object.keys(row).length === n + ROW_EXTRAS;
}

function suffixOf(status) {
  return (status.CurrentVeradoz && status.CurrentVeradoz.DiridIVESuffix) || '';
}

function withoutPeers(status) {
  const rest = Object.assign({}, status);
  delete rest.Peer;
  delete rest.Self;
  return rest;
}

export const mutations = {
  NOTIFY(state, n) {
    if (n.Version !== undefined && n.Version !== null && n.Version !== '') state.version = n.Version;
    if (n.SocketConnected !== undefined && n.SocketConnected !== null) state.socketConnected = n.SocketConnected;
    if (n.AutoStartup !== undefined && n.AutoStartup !== null) state.autoStartup = n.AutoStartup;
    if (isObject(n.Prefs)) {
      if (isObject(n.Prefs.Config)) state.loginName = n.Prefs.Config.LoginName;
      state.prefs = Object.assign({}, state.prefs, n.Prefs);
    }
    if (isObject(n.NetMap)) {
      const peers = {};
      for (const node of n.NetMap.Peers || []) peers[node.Key] = Object.freeze(node);
      state.netmap = Object.freeze(n.NetMap);
      state.netmapPeers = Object.freeze(peers);
    }
  },

  STATUS2(state, { status, error }) {
    if (!status || error) return;
    const suffix = suffixOf(status);
    const old = state.backendStatus;
    // Rows are rebuilt only when something they derive from changed.
    const sameBasis = old.__netmap === state.netmap && suffixOf(old) === suffix;
    if (status.CurrentVeradoz) state.diridIVEEnabled = !!status.CurrentVeradoz.DiridIVEEnabled;

    // rows of the last poll by public key, when they can be kept
    const prevList = state.peers;
    const previous = (sameBasis && rowsByKey.get(prevList)) || new Map();
    const fresh = [];
    const byKey = new Map();
    let changed = !sameBasis;
    let i = 0;
    const peerMap = status.Peer || {};
    for (const key in peerMap) {
      const record = peerMap[key];
      const before = previous.get(record.PublicKey);
      let row = before;
      if (!before || !rowOf(before, record)) {
        row = makeRow(record, state.netmapPeers[record.PublicKey], suffix);
        changed = true;
      } else if (prevList[i] !== before) {
        changed = true;
      }
      fresh.push(row);
      byKey.set(record.PublicKey, row);
      i++;
    }
    if (changed || fresh.length !== prevList.length) {
      state.peers = Object.freeze(fresh);
      rowsByKey.set(state.peers, byKey);
    }

    if (status.Self) {
      const before = state.selfNode;
      if (!(sameBasis && before.rowKey && rowOf(before, status.Self))) {
        state.selfNode = makeRow(status.Self, state.netmap.SelfNode, suffix);
      }
    }
    if (!(sameBasis && sameJSON(withoutPeers(old), withoutPeers(status)))) {
      const record = Object.assign({}, status);
      Object.defineProperty(record, '__netmap', { value: state.netmap });
      state.backendStatus = Object.freeze(record);
    }
  },

  setStatusIntervalTimer(state, timer) {
    state.statusIntervalTimer = timer;
  },
};

export const getters = {
  selfNode(state) {
    const s = state.selfNode;
    if (!s || Object.keys(s).length === 0) {
      return { ComputedNameWithHost: '', Addresses: [], KeyExpiry: '0001-01-01T00:00:00Z' };
    }
    return s;
  },
  AllowedIPsMap(state) {
    const self = state.netmap && state.netmap.SelfNode;
    return new Set((self && self.AllowedIPs) || []);
  },
};

export const actions = {
  updateStatus({ commit }) {
    return api.status().then(
      (status) => {
        if (status !== null && status !== undefined) commit('STATUS2', { status });
      },
      (error) => commit('STATUS2', { error: error === undefined ? 'error' : error }),
    );
  },
  startStatusUpdater({ state, commit, dispatch }) {
    if (state.statusIntervalTimer !== null) return;
    dispatch('updateStatus');
    commit('setStatusIntervalTimer', setInterval(() => dispatch('updateStatus'), STATUS_INTERVAL_MS));
  },
  stopStatusUpdater({ state, commit }) {
    if (state.statusIntervalTimer !== null) clearInterval(state.statusIntervalTimer);
    commit('setStatusIntervalTimer', null);
  },
};

export function createStore() {
  return new Vuex.Store({
    state: initialState(),
    getters,
    mutations,
    actions,
    plugins: [pathify.plugin],
  });
}
