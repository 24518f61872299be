// A refusal shown at the field it is about. The node words a refused value in its reply's
// message ("port must be between 1 and 65535", "local_part exceeds maximum length of 64
// characters", "invalid recipient email address"); a form names, per field, the words by which
// such a message points at it, and the message is shown under that field instead of above the
// form. A refusal that names none of the fields (or is no refusal of a value) stays the form's.
import { reactive } from 'vue';
import { ApiError, errorMessage } from './api';

/** Field names to the pattern that tells a refusal about that field, tried in order. */
export type FieldWords<K extends string> = Array<[K, RegExp]>;

/** Words for fields the node names by their member names ("port must be …"), in this order. */
export function byMemberName<K extends string>(...names: K[]): FieldWords<K> {
  return names.map((n) => [n, new RegExp(`\\b${n}\\b`, 'i')]);
}

/**
 * A refusal that names a field by its member name ("home_dir is required") as a form says it,
 * with the field's own words ("The home directory is required").
 */
export function inFieldWords(message: string | undefined, member: string, words: string): string {
  const named = new RegExp(`\\b${member}\\b`, 'g');
  if (!message || !named.test(message)) return message ?? '';
  const said = message.replace(named, words);
  return said.charAt(0).toUpperCase() + said.slice(1);
}

/** The field a refusal's message is about, or undefined when it names none of them. */
export function fieldOf<K extends string>(message: string, words: FieldWords<K>): K | undefined {
  return words.find(([, re]) => re.test(message))?.[0];
}

/** Whether a failure is the node refusing a value (a 400 or 422 with its message), not an outage. */
export function isRefusedValue(err: unknown): err is ApiError {
  return err instanceof ApiError && (err.status === 400 || err.status === 422) && err.message !== '';
}

/**
 * The errors of one form's fields. `take(err)` puts a refusal at its field and answers true, or
 * answers false (the caller shows it as the form's failure); `clear()` as the form is sent again.
 */
export function useFieldErrors<K extends string>(words: FieldWords<K>) {
  const errors = reactive({}) as Partial<Record<K, string>>;
  function clear() {
    for (const k of Object.keys(errors) as K[]) delete errors[k];
  }
  function take(err: unknown): boolean {
    clear();
    if (!isRefusedValue(err)) return false;
    const field = fieldOf(err.message, words);
    if (field === undefined) return false;
    errors[field] = errorMessage(err);
    return true;
  }
  /** The attributes of a field's input: marked invalid and described by its error while it has one. */
  const attrs = (field: K, id: string) => ({
    'aria-invalid': errors[field] ? (true as const) : undefined,
    'aria-describedby': errors[field] ? id : undefined,
  });
  return { errors, clear, take, attrs };
}
