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

  it('closes and hands over a change of a record that is gone; a create keeps its message', async () => {
    const form = useEditForm(blank);
    const handed: unknown[] = [];
    const gone = async (err: unknown) => void handed.push(err);
    const missing = new ApiError(404, 'NOT_FOUND', 'cron job not found');
    form.openEdit('j1', { name: 'nightly', port: 0, active: true });
    await form.submit(async () => { throw missing; }, undefined, gone);
    expect([form.formOpen.value, form.formError.value, handed]).toEqual([false, '', [missing]]);

    // A router 404 (no envelope) is a missing route, not a missing record.
    form.openEdit('j1', { name: 'nightly', port: 0, active: true });
    await form.submit(async () => { throw new ApiError(404, '', 'not found'); }, undefined, gone);
    expect([form.formOpen.value, form.formError.value, handed.length]).toEqual([true, 'not found', 1]);

    form.openCreate();
    await form.submit(async () => { throw missing; }, undefined, gone);
    expect([form.formOpen.value, form.formError.value, handed.length]).toEqual([true, 'cron job not found', 1]);
  });
});
