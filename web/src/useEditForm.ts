// The state of a view's create and edit form: whether it is open, the record being changed
// ("" while creating), the draft the inputs are bound to, the failure shown under the form and
// whether the save is running. The draft always holds exactly the fields of the blank record.
import { reactive, ref } from 'vue';
import { errorMessage } from './api';
import { isGone } from './useOutcome';
import { useFieldErrors, type FieldWords } from './fieldErrors';

/**
 * `words` tell, per field, which refusals of the node are about it (see fieldErrors): such a
 * refusal is shown at its field (`fields.errors`) instead of under the form.
 */
export function useEditForm<T extends object, K extends string = never>(blank: () => T, words: FieldWords<K> = []) {
  const fields = useFieldErrors(words);
  const formOpen = ref(false);
  const editingId = ref('');
  const draft = reactive(blank()) as T;
  const formError = ref('');
  const saving = ref(false);

  function show(id: string) {
    editingId.value = id;
    formError.value = '';
    fields.clear();
    formOpen.value = true;
  }

  /** Opens the form on a blank record, with any fields the view starts elsewhere. */
  function openCreate(start: Partial<T> = {}) {
    Object.assign(draft, blank(), start);
    show('');
  }

  /** Opens the form on a copy of the record's fields. */
  function openEdit(id: string, record: T) {
    for (const key of Object.keys(blank()) as (keyof T)[]) draft[key] = record[key];
    show(id);
  }

  /**
   * Runs the save; on success closes the form and runs `then` (a reload of the list), on
   * failure keeps the form open with the failure's message. A change of a record that is gone
   * meanwhile closes the form instead and hands the failure to `gone` (the view says so once
   * and reads its list again). `isLost` tells such a failure, by default an envelope 404.
   */
  async function submit(
    save: () => Promise<unknown>,
    then?: () => Promise<unknown>,
    gone?: (err: unknown) => Promise<unknown>,
    isLost: (err: unknown) => boolean = isGone,
  ) {
    formError.value = '';
    fields.clear();
    saving.value = true;
    try {
      await save();
      formOpen.value = false;
      await then?.();
    } catch (err) {
      if (gone && editingId.value && isLost(err)) {
        formOpen.value = false;
        await gone(err);
      } else if (!fields.take(err)) {
        formError.value = errorMessage(err);
      }
    } finally {
      saving.value = false;
    }
  }

  return { formOpen, editingId, draft, formError, fields, saving, openCreate, openEdit, submit };
}
