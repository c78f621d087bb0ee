// Drives the page in Debian's Chromium. A bridge stub, installed before the
// page loads, stands in for the window process: it records every bridge call,
// answers status polls with whatever the test set, and appLoadUI injects the
// page's script and style sheet as the window process does.
//
// Environment: LM_GUI_DIST, the folder with index.html, app.js and app.css
// (default ../../build/dev/gui/dist); LM_GUI_SHOTS, where screenshots go
// (default <dist>/../screenshots). The tests run the development build of the
// script (built here, in memory) so that Vue's warnings can be seen, and the
// shipped one from LM_GUI_DIST where they say so.
import { readFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { buildPage } from '../build.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = path.resolve(process.env.LM_GUI_DIST || path.join(here, '../../build/dev/gui/dist'));
export const shotsDir = path.resolve(process.env.LM_GUI_SHOTS || path.join(distDir, '../screenshots'));
export const ADMIN_CONSOLE = 'https://login.larkmesh.com/#/machine?tab=machineList';

export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let devBundle = null;
async function bundle(kind) {
  if (kind === 'shipped') {
    return {
      js: readFileSync(path.join(distDir, 'app.js'), 'utf8'),
      css: readFileSync(path.join(distDir, 'app.css'), 'utf8'),
    };
  }
  if (!devBundle) {
    const out = await buildPage({ outdir: path.join(here, '.dev-bundle'), dev: true, write: false });
    const file = (ext) => out.outputFiles.find((f) => f.path.endsWith(ext)).text;
    devBundle = { js: file('.js'), css: file('.css') };
  }
  return devBundle;
}

export async function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumFlags, headless: true });
}

// The stub, run in the page before its own scripts.
function installBridge({ js, css }) {
  const calls = [];
  window.__calls = calls;
  // When each status poll came (performance.now(), in ms).
  window.__pollTimes = [];
  // The page keeps nothing on window for tests: its store is reached through
  // the root element's Vue instance.
  window.__store = () => document.querySelector('.root').__vue__.$store;
  window.__status = { text: null, error: null };
  const done = (name, args) => {
    calls.push({ name, args: Array.from(args) });
    return Promise.resolve(null);
  };
  window.appLoadUI = function () {
    calls.push({ name: 'appLoadUI', args: [] });
    const s = document.createElement('script');
    s.textContent = js;
    document.head.appendChild(s);
    setTimeout(() => {
      const st = document.createElement('style');
      st.textContent = css;
      document.head.appendChild(st);
    }, 0);
    return Promise.resolve(null);
  };
  window.appBackendStatus = function () {
    calls.push({ name: 'appBackendStatus', args: [] });
    window.__pollTimes.push(performance.now());
    const s = window.__status;
    if (s.error !== null) return Promise.reject(s.error);
    return Promise.resolve(s.text === null ? null : JSON.parse(s.text));
  };
  for (const name of ['appStartWatchNotifications', 'appEditPrefs', 'appStartLogin', 'appLogout', 'appUpdateAutostartup', 'appOpenURL', 'appLog']) {
    window[name] = function () {
      return done(name, arguments);
    };
  }
}

// Opens the loader page with the stub; returns helpers for one test.
export async function openPage(browser, { bundleKind = 'dev', viewport = { width: 620, height: 640 } } = {}) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN' });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  await page.addInitScript(installBridge, await bundle(bundleKind));
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  await page.goto(`data:text/html;charset=utf-8,${encodeURIComponent(html)}`);
  await page.waitForFunction(() => window.__larkmeshPage === true);
  const t = {
    page,
    problems,
    async close() {
      await context.close();
    },
    calls(name) {
      return page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), name);
    },
    async clearCalls() {
      await page.evaluate(() => {
        window.__calls.length = 0;
        window.__pollTimes.length = 0;
      });
    },
    pollTimes() {
      return page.evaluate(() => window.__pollTimes);
    },
    notify(n) {
      return page.evaluate((x) => window.notificationCallback(x), n);
    },
    // Sets what the next status polls answer and runs one poll now.
    async status(record) {
      await page.evaluate((text) => {
        window.__status = { text, error: null };
      }, record === null ? null : JSON.stringify(record));
      await t.poll();
    },
    async statusError(text) {
      await page.evaluate((e) => (window.__status = { text: null, error: e }), text);
      await t.poll();
    },
    poll() {
      return page.evaluate(() => window.__store().dispatch('updateStatus'));
    },
    state() {
      return page.evaluate(() => JSON.parse(JSON.stringify(window.__store().state)));
    },
    async shot(name) {
      mkdirSync(shotsDir, { recursive: true });
      await page.waitForTimeout(50);
      await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
    },
  };
  return t;
}

// The main view with a network: snapshot notification, then one status poll.
export async function openRunning(browser, net, opts = {}) {
  const { snapshot } = await import('./fixtures.mjs');
  const t = await openPage(browser, opts);
  await t.notify(snapshot(net, opts.extra));
  await t.status(net.status);
  await t.page.waitForSelector('.desktop');
  return t;
}
