// The smallest application script: replaces the loader, shows how many
// notifications arrived and the last backend state, and starts the watcher.
(function () {
  if (window.__lmAppStarted) return;
  window.__lmAppStarted = true;
  var root = document.createElement('div');
  root.id = 'app-root';
  root.innerHTML = '<h1 class="lm-mark">云雀智能组网</h1><p id="lm-state">-</p><p id="lm-count">0</p>';
  var loader = document.getElementById('app');
  if (loader) loader.parentNode.replaceChild(root, loader);
  else document.body.appendChild(root);
  var count = 0;
  var states = ['NoState', 'InUseOtherUser', 'NeedsLogin', 'NeedsMachineAuth', 'Stopped', 'Starting', 'Running'];
  window.notificationCallback = function (n) {
    count++;
    document.getElementById('lm-count').textContent = String(count);
    if (n && n.State !== null && n.State !== undefined) {
      document.getElementById('lm-state').textContent = states[n.State] || String(n.State);
    }
  };
  window.appStartWatchNotifications();
})();
