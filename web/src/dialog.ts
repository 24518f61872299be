// `v-dialog="close"`: what every question, form and panel that opens in place does for the
// keyboard. On mounting it takes the focus (its first field, else the element marked
// autofocus, else itself); Escape inside it calls `close`; when it goes away while the focus
// is inside it or lost to the page, the focus goes back to the control that opened it.
import type { Directive } from 'vue';

interface DialogState {
  opener: HTMLElement | null;
  onKey: (ev: KeyboardEvent) => void;
  close: (() => void) | undefined;
}

const states = new WeakMap<HTMLElement, DialogState>();

const focusable = 'input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), a[href]';

export function firstFocus(el: HTMLElement): HTMLElement {
  return (
    el.querySelector<HTMLElement>('[autofocus]') ??
    el.querySelector<HTMLElement>('input:not([type=hidden]):not([type=checkbox]):not([disabled]), select, textarea') ??
    el.querySelector<HTMLElement>(focusable) ??
    el
  );
}

export const vDialog: Directive<HTMLElement, (() => void) | undefined> = {
  mounted(el, binding) {
    const active = document.activeElement;
    const state: DialogState = {
      opener: active instanceof HTMLElement && active !== document.body && !el.contains(active) ? active : null,
      close: binding.value,
      onKey: (ev) => {
        if (ev.key !== 'Escape' || !state.close) return;
        ev.stopPropagation();
        ev.preventDefault();
        state.close();
      },
    };
    states.set(el, state);
    el.addEventListener('keydown', state.onKey);
    const target = firstFocus(el);
    if (target === el && !el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
    target.focus({ preventScroll: false });
  },
  updated(el, binding) {
    const state = states.get(el);
    if (state) state.close = binding.value;
  },
  beforeUnmount(el) {
    const state = states.get(el);
    if (!state) return;
    el.removeEventListener('keydown', state.onKey);
    const active = document.activeElement;
    const inside = active === null || active === document.body || el.contains(active);
    const opener = state.opener;
    if (!inside || !opener) return;
    // After the patch that removes the element, so a button it hid is back by then.
    queueMicrotask(() => {
      if (opener.isConnected) opener.focus();
    });
  },
};

declare module 'vue' {
  interface ComponentCustomProperties {
    vDialog: typeof vDialog;
  }
}
