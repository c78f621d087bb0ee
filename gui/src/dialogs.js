// Confirmation and alert boxes, toasts and copying to the clipboard, for
// every view as this.$confirmBox, this.$alertBox, this.$toast and this.$copy.
import MessageBox from './views/MessageBox.vue';
import { dialogFocus } from './focus.js';

let modal = null;

function openBox(props) {
  return new Promise((resolve) => {
    let accepted = false;
    // Escape closes the box as "取消" would (clickToClose).
    const focus = dialogFocus();
    modal.show(
      MessageBox,
      { ...props, onAnswer: (yes) => (accepted = yes) },
      { width: 360, height: 'auto', clickToClose: true, classes: 'lm-box' },
      {
        opened: (e) => focus.opened(e.ref),
        closed: () => {
          focus.closed();
          resolve(accepted);
        },
      },
    );
  });
}

// Resolves true on "确定", false on "取消" or when the box is closed.
export function confirmBox(message = '确定操作？', title = '提示') {
  return openBox({ title, message, cancel: true });
}

export function alertBox(message) {
  return openBox({ title: '提示', message, cancel: false });
}

let notify = null;

// A short message in the bottom-right corner; shown as text, never markup.
export function toast(text) {
  notify({ group: 'toast', text, duration: 2500 });
}

// Copies the text by selecting it in a hidden element: the keyboard focus
// stays where it is (a text field would take it).
function copyByCommand(text) {
  const holder = document.createElement('span');
  holder.textContent = text;
  holder.setAttribute('aria-hidden', 'true');
  holder.style.position = 'fixed';
  holder.style.opacity = '0';
  holder.style.whiteSpace = 'pre';
  document.body.appendChild(holder);
  const selection = window.getSelection();
  const range = document.createRange();
  range.selectNodeContents(holder);
  selection.removeAllRanges();
  selection.addRange(range);
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (e) {
    ok = false;
  }
  selection.removeAllRanges();
  document.body.removeChild(holder);
  return ok;
}

export function copy(value) {
  const text = String(value === undefined || value === null ? '' : value);
  const done = (ok) => toast(`复制“${text}”${ok ? '成功！' : '失败！'}`);
  const clip = navigator.clipboard;
  if (clip && typeof clip.writeText === 'function') {
    return clip.writeText(text).then(
      () => done(true),
      () => done(copyByCommand(text)),
    );
  }
  done(copyByCommand(text));
  return Promise.resolve();
}

export default {
  install(Vue) {
    Vue.mixin({
      beforeCreate() {
        if (!modal && this.$modal) modal = this.$modal;
        if (!notify && this.$notify) notify = this.$notify;
      },
    });
    Vue.prototype.$confirmBox = confirmBox;
    Vue.prototype.$alertBox = alertBox;
    Vue.prototype.$toast = toast;
    Vue.prototype.$copy = copy;
  },
};
