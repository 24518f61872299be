// The outcome of a view's last action, shown by OutcomeNotices: what it did or why it failed.
// Each new outcome replaces the one before, so only one of the two lines has a text. A success
// line clears by itself after a while; a failure stays until the next outcome.
import { getCurrentInstance, getCurrentScope, inject, onScopeDispose, provide, ref, watch, type InjectionKey, type Ref } from 'vue';
import { ApiError, errorMessage } from './api';

/** The one line said when an action finds its item gone; the list is read again after it. */
export const goneText = (name: string) => `${name} no longer exists; the list is shown as it is now.`;

/** Whether an action's failure means the item it was about no longer exists on the node. */
export const isGone = (err: unknown) => err instanceof ApiError && err.gone;

/** How long a success line stays, in milliseconds. */
export const successShownMs = 10000;

/** Clears `text` successShownMs after each new non-empty value, for as long as the caller's scope lives. */
export function clearsItself(text: Ref<string>) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  watch(text, (now) => {
    clearTimeout(timer);
    if (now) timer = setTimeout(() => (text.value = ''), successShownMs);
  });
  if (getCurrentScope()) onScopeDispose(() => clearTimeout(timer));
}

/** What a form inside a view reaches of the view's outcome: clearing it as a new action starts. */
export const outcomeKey: InjectionKey<{ clear: () => void }> = Symbol('outcome');

/**
 * The outcome of the view (or panel) around the calling component, cleared as one of its forms
 * starts a new action: a notice belongs to the action that raised it, so an old success line
 * never stands beside the failure of the next attempt.
 */
export function clearsOutcomeOnStart() {
  const outcome = getCurrentInstance() ? inject(outcomeKey, null) : null;
  return () => outcome?.clear();
}

export function useOutcome() {
  const message = ref('');
  const failure = ref('');
  clearsItself(message);
  function clear() {
    message.value = '';
    failure.value = '';
  }
  // The forms inside this component (FormActions) clear it when they are submitted.
  if (getCurrentInstance()) provide(outcomeKey, { clear });
  function say(ok: string) {
    message.value = ok;
    failure.value = '';
  }
  function fail(err: unknown) {
    failure.value = errorMessage(err);
    message.value = '';
  }
  /**
   * The failure of an action on the listed item `name`: when the item is gone, says so once
   * and reads the list again (`reload`) so its row goes too; otherwise as `fail`. True when the
   * item was gone, so the caller drops anything it still shows of it. `gone` overrides the
   * judgement of the reply; `listed`, asked after the reload, keeps a 404 about a part of an
   * item that is still listed (a stack without its stack file) as the node words it.
   */
  async function failOn(
    name: string,
    err: unknown,
    reload: () => Promise<unknown>,
    o: { gone?: boolean; listed?: () => boolean } = {},
  ) {
    if (!(o.gone ?? isGone(err))) {
      fail(err);
      return false;
    }
    await reload();
    if (o.listed?.()) {
      fail(err);
      return false;
    }
    failure.value = goneText(name);
    message.value = '';
    return true;
  }
  return { message, failure, say, fail, failOn, clear };
}
