import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { useEditForm } from './useEditForm';

const blank = () => ({ name: '', port: 0, active: true });

describe('useEditForm', () => {
  it('opens on a blank record with the view start, or on a copy of the record fields only', () => {
    const form = useEditForm(blank);
    form.openCreate({ port: 8080 });
    expect([form.formOpen.value, form.editingId.value, { ...form.draft }]).toEqual([true, '', { name: '', port: 8080, active: true }]);
    form.openEdit('s1', { name: 'web', port: 80, active: false, pid: 7 } as ReturnType<typeof blank>);
    expect([form.editingId.value, { ...form.draft }]).toEqual(['s1', { name: 'web', port: 80, active: false }]);
  });

  it('closes and reloads after a save, and keeps the form open with the message after a failure', async () => {
    const form = useEditForm(blank);
    const reloads: string[] = [];
    form.openCreate();
    await form.submit(async () => {
      throw new ApiError(409, 'CONFLICT', 'name already taken');
    }, async () => void reloads.push('reload'));
    expect([form.formOpen.value, form.formError.value, form.saving.value, reloads]).toEqual([true, 'name already taken', false, []]);

    let savingDuring = false;
    await form.submit(async () => {
      savingDuring = form.saving.value;
    }, async () => void reloads.push('reload'));
    expect([savingDuring, form.formOpen.value, form.formError.value, reloads]).toEqual([true, false, '', ['reload']]);
  });
});
