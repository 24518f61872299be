// The node's site name as the sidebar shows it: read at sign-in, and set again by the settings
// view once a changed name is saved, so the sidebar never shows the old one. A read that was
// under way when a save (or a newer read) came is dropped, so a slow reply cannot bring the old
// name back.
import { ref } from 'vue';

export const siteName = ref('');
let changes = 0;

/** The name a save has just stored. */
export function savedSiteName(name: string): void {
  changes++;
  siteName.value = name;
}

/** Shows the name `read` answers (empty when it fails), unless a change came meanwhile. */
export async function loadSiteName(read: () => Promise<string>): Promise<void> {
  const mine = ++changes;
  siteName.value = '';
  let name = '';
  try {
    name = await read();
  } catch {
    name = '';
  }
  if (mine === changes) siteName.value = name;
}

/** Forgets the name (signed out); a read under way no longer applies. */
export function forgetSiteName(): void {
  changes++;
  siteName.value = '';
}
