// The outcome of a view's last action, shown by OutcomeNotices: what it did or why it failed.
// Each new outcome replaces the one before, so only one of the two lines has a text.
import { ref } from 'vue';
import { errorMessage } from './api';

export function useOutcome() {
  const message = ref('');
  const failure = ref('');
  function say(ok: string) {
    message.value = ok;
    failure.value = '';
  }
  function fail(err: unknown) {
    failure.value = errorMessage(err);
    message.value = '';
  }
  return { message, failure, say, fail };
}
