import { describe, expect, it } from 'vitest';
import {
  breadcrumbs,
  extractTarget,
  formatSize,
  uploadRefusal,
  isArchive,
  isEditable,
  joinPath,
  modeProblem,
  nameProblem,
  normalizePath,
  parentPath,
  percent,
} from './filesModel';

describe('paths', () => {
  it('normalizes reply paths and walks up and down', () => {
    const cases: Array<[string, string, string]> = [
      ['/.', '/', '/'],
      ['', '/', '/'],
      ['/docs//a.txt/', '/docs/a.txt', '/docs'],
      ['/site', '/site', '/'],
    ];
    for (const [input, norm, parent] of cases) {
      expect(normalizePath(input)).toBe(norm);
      expect(parentPath(input)).toBe(parent);
    }
    expect(joinPath('/.', 'a.txt')).toBe('/a.txt');
    expect(joinPath('/docs', 'a.txt')).toBe('/docs/a.txt');
    expect(breadcrumbs('/site/css')).toEqual([
      { label: 'Files', path: '/' },
      { label: 'site', path: '/site' },
      { label: 'css', path: '/site/css' },
    ]);
    expect(extractTarget('/backups/site.tar.gz')).toBe('/backups/site');
    expect(extractTarget('/a.ZIP')).toBe('/a');
  });
});

describe('what a file offers', () => {
  it('opens small text files and unpacks archives', () => {
    expect(isEditable({ name: 'index.HTML', size: 10, is_dir: false })).toBe(true);
    expect(isEditable({ name: 'big.log', size: 2 << 20, is_dir: false })).toBe(false);
    expect(isEditable({ name: 'photo.png', size: 10, is_dir: false })).toBe(false);
    expect(isArchive({ name: 'site.tar.gz', is_dir: false })).toBe(true);
    expect(isArchive({ name: 'site.tgz', is_dir: false })).toBe(true);
    expect(isArchive({ name: 'zip', is_dir: true })).toBe(false);
  });
});

describe('input checks', () => {
  it('accepts plain octal modes and refuses special bits', () => {
    expect(modeProblem('755')).toBe('');
    expect(modeProblem('0644')).toBe('');
    expect(modeProblem('4755')).toMatch(/cannot be set/);
    expect(modeProblem('rwx')).toMatch(/octal/);
    expect(modeProblem('9')).toMatch(/octal/);
    expect(nameProblem('a/b')).not.toBe('');
    expect(nameProblem('..')).not.toBe('');
    expect(nameProblem('n'.repeat(255))).toBe('');
    expect(nameProblem('n'.repeat(300) + '.txt')).toBe('A name can be at most 255 bytes long; this one has 304.');
    expect(nameProblem('é'.repeat(128))).not.toBe('');
    expect(nameProblem(' new.txt ')).toBe('');
  });
  it('formats sizes and progress', () => {
    expect(formatSize(512)).toBe('512 B');
    expect(formatSize(1536)).toBe('1.5 KB');
    expect(formatSize(200 * 1024 * 1024)).toBe('200 MB');
    expect(percent(50, 200)).toBe(25);
    expect(percent(1, 0)).toBe(0);
  });
});

describe('uploadRefusal', () => {
  it.each([
    [
      'file content validation failed: file content does not match .jpg format: b.jpg',
      ['a.txt', 'b.jpg', 'c.pdf'],
      'b.jpg was refused (file content validation failed: file content does not match .jpg format), so none of the 3 files was stored. Upload the other 2 files without it.',
    ],
    ["file type '.exe' is not allowed: b.exe", ['a.txt', 'b.exe'], "b.exe was refused (file type '.exe' is not allowed), so none of the 2 files was stored. Upload the other file without it."],
    ["file type '.exe' is not allowed: x.exe", ['x.exe'], "x.exe was not stored: file type '.exe' is not allowed."],
    ['no space left on the disk', ['a', 'b'], 'no space left on the disk. None of the 2 files was stored.'],
    ['upload cancelled', ['a'], 'upload cancelled'],
    // The longest name that ends the message is the file meant ("b: c.txt" vs "c.txt").
    ['refused: b: c.txt', ['c.txt', 'b: c.txt'], 'b: c.txt was refused (refused), so none of the 2 files was stored. Upload the other file without it.'],
  ])('%j of %j', (message, names, want) => expect(uploadRefusal(message, names)).toBe(want));
});
