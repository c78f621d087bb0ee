// The page's one way to the window process: every bridge function the page
// calls goes through this module.

function bridge(name) {
  const fn = window[name];
  if (typeof fn !== 'function') return Promise.reject(new Error(`${name} is not available`));
  return fn.apply(window, Array.prototype.slice.call(arguments, 1));
}

export function startWatchNotifications() {
  logFailure(bridge('appStartWatchNotifications'), 'startWatchNotifications');
}

export function setAutostartup(flag) {
  logFailure(bridge('appUpdateAutostartup', flag), 'setAutostartup');
}

// prefs: a partial preference edit, each changed member with its "Set" flag.
export function editPrefs(prefs) {
  return bridge('appEditPrefs', prefs);
}

// Sends the members of change as a preference edit, each with its "Set"
// flag; a failure is logged.
export function changePrefs(change) {
  const masked = {};
  for (const k of Object.keys(change)) {
    masked[k] = change[k];
    masked[`${k}Set`] = true;
  }
  return logFailure(editPrefs(masked), 'editPrefs');
}

export function isDesktop() {
  return true;
}

export function startLogin() {
  return bridge('appStartLogin');
}

export function startConnect() {
  return editPrefs({ WantRunning: true, WantRunningSet: true });
}

export function logout(flag = false) {
  return bridge('appLogout', flag);
}

export function status() {
  return bridge('appBackendStatus');
}

export function openURL(address) {
  return bridge('appOpenURL', address);
}

export function log(text) {
  return bridge('appLog', text);
}

// For actions whose outcome shows only through later notifications and polls:
// a failed call is written to the window process's log instead of being left
// as an unhandled rejection in the page.
export function logFailure(promise, what) {
  return promise.catch((e) => {
    const text = e && e.message ? e.message : String(e);
    log(`${what}: ${text}`).catch(() => {});
  });
}
