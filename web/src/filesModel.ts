// Pure helpers of the Files view: path arithmetic on the file manager's "/"-rooted paths, the
// breadcrumb trail, sizes for people, which files open in the editor or unpack, and a check of
// permission texts before they are sent.

/** Cleans a reply path: "/." and "" become "/", repeated and trailing slashes go. */
export function normalizePath(path: string): string {
  const parts = path.split('/').filter((p) => p !== '' && p !== '.');
  return '/' + parts.join('/');
}

export function joinPath(dir: string, name: string): string {
  const d = normalizePath(dir);
  return d === '/' ? `/${name}` : `${d}/${name}`;
}

export function parentPath(path: string): string {
  const p = normalizePath(path);
  const cut = p.lastIndexOf('/');
  return cut <= 0 ? '/' : p.slice(0, cut);
}

export function baseName(path: string): string {
  const p = normalizePath(path);
  return p === '/' ? '/' : p.slice(p.lastIndexOf('/') + 1);
}

export interface Crumb {
  label: string;
  path: string;
}

/** The trail from the top ("Files") down to `path`. */
export function breadcrumbs(path: string): Crumb[] {
  const crumbs: Crumb[] = [{ label: 'Files', path: '/' }];
  let at = '';
  for (const part of normalizePath(path).split('/').filter(Boolean)) {
    at += `/${part}`;
    crumbs.push({ label: part, path: at });
  }
  return crumbs;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

/** Files the editor opens: text types up to 1 MiB (larger ones are downloaded instead). */
export const EDIT_LIMIT = 1 << 20;
const TEXT_TYPES = new Set([
  'txt', 'md', 'csv', 'html', 'htm', 'css', 'js', 'ts', 'jsx', 'tsx', 'json', 'xml', 'yaml', 'yml',
  'toml', 'py', 'rb', 'php', 'java', 'go', 'rs', 'c', 'h', 'cpp', 'cxx', 'cs', 'sql', 'log', 'conf',
  'cfg', 'ini', 'properties', 'env', 'svg', 'rtf',
]);

export function extension(name: string): string {
  const lower = name.toLowerCase();
  if (lower.endsWith('.tar.gz')) return 'tar.gz';
  const dot = lower.lastIndexOf('.');
  return dot < 0 ? '' : lower.slice(dot + 1);
}

export function isEditable(entry: { name: string; size: number; is_dir: boolean }): boolean {
  return !entry.is_dir && entry.size <= EDIT_LIMIT && TEXT_TYPES.has(extension(entry.name));
}

export function isArchive(entry: { name: string; is_dir: boolean }): boolean {
  if (entry.is_dir) return false;
  const e = extension(entry.name);
  return e === 'zip' || e === 'tar.gz' || e === 'tgz';
}

/** The directory an archive unpacks into by default: beside it, named after it. */
export function extractTarget(path: string): string {
  const name = baseName(path).replace(/(\.tar\.gz|\.tgz|\.zip)$/i, '');
  return joinPath(parentPath(path), name || 'extracted');
}

/** Why a permission text cannot be sent, or "" when it can (three or four octal digits). */
export function modeProblem(mode: string): string {
  if (!/^[0-7]{3,4}$/.test(mode)) return 'Use three octal digits, such as 755 or 644.';
  if (mode.length === 4 && mode[0] !== '0') return 'Set-user-ID, set-group-ID and sticky bits cannot be set.';
  return '';
}

/** Why a new name cannot be used, or "". */
export function nameProblem(name: string): string {
  const n = name.trim();
  if (!n) return 'Enter a name.';
  if (n === '.' || n === '..' || n.includes('/')) return 'A name cannot contain "/" or be "." or "..".';
  const bytes = new TextEncoder().encode(n).length;
  if (bytes > 255) return `A name can be at most 255 bytes long; this one has ${bytes}.`;
  return '';
}

/** Upload progress as a whole percentage. */
export function percent(sent: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((sent / total) * 100));
}

/**
 * What a refused upload of `names` says. The node stores all of a request's files or none, and
 * names the refused file at the end of its message ("<reason>: <name>"), so the text says which
 * file it was and that the others were not stored either.
 */
export function uploadRefusal(message: string, names: string[]): string {
  const name = names
    .filter((n) => message.endsWith(`: ${n}`))
    .sort((a, b) => b.length - a.length)[0];
  const reason = name ? message.slice(0, message.length - name.length - 2) : message;
  if (names.length <= 1) return name ? `${name} was not stored: ${reason}.` : message;
  const others = names.length - 1;
  return name
    ? `${name} was refused (${reason}), so none of the ${names.length} files was stored. ` +
        `Upload the other ${others === 1 ? 'file' : `${others} files`} without it.`
    : `${message}. None of the ${names.length} files was stored.`;
}
