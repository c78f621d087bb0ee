// The page's script: mounts the application on the loader page's "app"
// element. The window process may evaluate it more than once; only the first
// run mounts.
import 'normalize.css/normalize.css';
import 'vue-js-modal/dist/styles.css';
import 'vxe-table/lib/table/style/style.css';
import 'vxe-table/lib/column/style/style.css';
import './style.css';
import Vue from 'vue';
import VModalModule from 'vue-js-modal/dist/index.nocss.js';
import NotificationsModule from 'vue-notification';
import { VxeTable } from 'vxe-table/lib/table';
import { VxeColumn } from 'vxe-table/lib/column';
import dialogs from './dialogs.js';
import { Icon } from './icons.js';
import { version, yesno } from './format.js';
import { createStore } from './store.js';
import App from './views/App.vue';

if (!window.__larkmeshPage) {
  window.__larkmeshPage = true;
  Vue.config.productionTip = false;
  Vue.config.devtools = false;
  Vue.use(VModalModule.default || VModalModule, { dynamicDefaults: { height: 'auto' } });
  Vue.use(NotificationsModule.default || NotificationsModule);
  Vue.use(VxeTable);
  Vue.use(VxeColumn);
  Vue.use(dialogs);
  Vue.component('icon', Icon);
  Vue.filter('version', version);
  Vue.filter('yesno', yesno);
  const store = createStore();
  new Vue({ store, render: (h) => h(App) }).$mount('#app');
}
