// Keyboard focus helpers shared by the drop-downs and the dialogs.

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

// The elements under root that Tab visits, in document order.
export function tabbables(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden',
  );
}

// The element Tab (or Shift+Tab) reaches from `from`, leaving out those
// inside `skip`; null at either end of the page.
export function nextTabbable(from, backwards, skip) {
  const all = tabbables(document).filter((el) => el === from || !skip || !skip.contains(el));
  const i = all.indexOf(from);
  if (i < 0) return null;
  return all[backwards ? i - 1 : i + 1] || null;
}

// Holds the keyboard inside an open dialog: Tab and Shift+Tab go round its
// controls, focus that lands outside is taken back, and when it closes the
// focus goes back to where it was before it opened. Call opened(element)
// once the dialog is on screen and closed() when it is gone.
export function dialogFocus() {
  const opener = document.activeElement;
  let root = null;
  const onKey = (e) => {
    if (!root || e.key !== 'Tab') return;
    const els = tabbables(root);
    e.preventDefault();
    if (!els.length) return;
    const i = els.indexOf(document.activeElement);
    const step = e.shiftKey ? -1 : 1;
    const next = i < 0 ? (e.shiftKey ? els.length - 1 : 0) : (i + step + els.length) % els.length;
    els[next].focus();
  };
  const onFocusIn = (e) => {
    if (root && !root.contains(e.target)) (tabbables(root)[0] || root).focus();
  };
  return {
    opened(el) {
      root = el;
      const title = root.querySelector('[data-dialog-title]');
      if (title) {
        if (!title.id) title.id = `lm-dialog-title-${++titles}`;
        root.setAttribute('aria-labelledby', title.id);
      }
      root.setAttribute('tabindex', '-1');
      // The modal library marks its backdrop, which has no role, as
      // expanded; the attribute means nothing there.
      const backdrop = root.parentElement && root.parentElement.querySelector('.vm--overlay');
      if (backdrop) backdrop.removeAttribute('aria-expanded');
      document.addEventListener('keydown', onKey, true);
      document.addEventListener('focusin', onFocusIn, true);
      (root.querySelector('[data-autofocus]') || tabbables(root)[0] || root).focus();
    },
    closed() {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn, true);
      root = null;
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    },
  };
}

let titles = 0;
