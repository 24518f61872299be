// The file manager: listings, details, text content, writes, uploads (with progress), renames,
// deletes, permissions, search, downloads and archives below the node's application directory.
// Paths are relative to that directory with a leading "/".
import { api, ApiError, buildURL, checkReply, readCookie } from '../api';
import { arrayOf, bool, nullable, num, object, str } from '../shape';
import type { Call } from './common';

export interface FileEntry {
  name: string;
  path: string;
  size: number;
  is_dir: boolean;
  mod_time: string;
  /** Permission bits in octal ("644"); a symbolic link shows "777". */
  mode: string;
}

export interface Listing {
  path: string;
  entries: FileEntry[];
}

export interface FileContent {
  path: string;
  content: string;
  size: number;
}

export interface SearchHit {
  path: string;
  name: string;
  is_dir: boolean;
  size: number;
  mod_time: string;
}

export interface SearchReply {
  pattern: string;
  path: string;
  results: SearchHit[] | null;
  warnings: string[] | null;
}

export interface Uploaded {
  name: string;
  path: string;
  size: number;
}

export interface UploadReply {
  status: string;
  uploaded: Uploaded[];
  count: number;
}

export interface ArchiveReply {
  status: string;
  out_path: string;
  format: string;
  file_count: number;
}

export type ArchiveFormat = 'tar.gz' | 'zip';

const listing = object<Listing>({
  path: str,
  entries: arrayOf(object<FileEntry>({ name: str, path: str, size: num, is_dir: bool, mod_time: str, mode: str })),
});
const fileContent = object<FileContent>({ path: str, content: str, size: num });
const searchReply = object<SearchReply>({
  pattern: str,
  path: str,
  results: nullable(arrayOf(object<SearchHit>({ path: str, name: str, is_dir: bool, size: num, mod_time: str }))),
  warnings: nullable(arrayOf(str)),
});

/** What a write, a new directory and a delete report: "ok" and the path as the node names it. */
interface Done {
  status: string;
  path: string;
}
const doneFields = { status: str, path: str };
const done = object<Done>(doneFields);
const renamed = object<{ status: string; old_path: string; new_path: string }>({
  status: str,
  old_path: str,
  new_path: str,
});
const modeChanged = object<Done & { mode: string }>({ ...doneFields, mode: str });
const archiveReply = object<ArchiveReply>({ status: str, out_path: str, format: str, file_count: num });
const uploadReply = object<UploadReply>({
  status: str,
  uploaded: arrayOf(object<Uploaded>({ name: str, path: str, size: num })),
  count: num,
});

const base = '/api/v1/files';

export const listDirectory = (path: string, o: Call = {}) =>
  api.get(base, { path }, { ...o, shape: listing });

export const readFile = (path: string, o: Call = {}) =>
  api.get(`${base}/read`, { path }, { ...o, shape: fileContent });

export const writeFile = (path: string, content: string) =>
  api.post(`${base}/write`, { path, content }, { shape: done });

export const createDirectory = (path: string) =>
  api.post(`${base}/mkdir`, { path }, { shape: done });

/** Without `overwrite` the node refuses (409) a new path that exists already. */
export const renamePath = (oldPath: string, newPath: string, overwrite = false) =>
  api.post(`${base}/rename`, { old_path: oldPath, new_path: newPath, overwrite }, { shape: renamed });

export const deletePath = (path: string) =>
  api.post(`${base}/delete`, { path }, { shape: done });

export const changeMode = (path: string, mode: string) =>
  api.post(`${base}/chmod`, { path, mode }, { shape: modeChanged });

export const searchFiles = (pattern: string, path: string, o: Call = {}) =>
  api.get(`${base}/search`, { pattern, path }, { ...o, shape: searchReply });

export const createArchive = (paths: string[], format: ArchiveFormat, outPath: string, basePath: string) =>
  api.post(
    `${base}/archive`,
    { paths, format, out_path: outPath, base_path: basePath },
    { shape: archiveReply },
  );

/** Without `overwrite` the node refuses (409) an archive that would replace an existing file. */
export const extractArchive = (archivePath: string, outPath: string, overwrite = false) =>
  api.post(
    `${base}/extract`,
    { archive_path: archivePath, out_path: outPath, overwrite },
    { shape: archiveReply },
  );

/** The address a browser downloads the file from (the session cookie goes along). */
export const downloadURL = (path: string) => buildURL(`${base}/download`, { path });

export interface UploadHandle {
  done: Promise<UploadReply>;
  abort(): void;
}

/**
 * Uploads `files` into the directory `dir` as one multipart form. `onProgress` hears the bytes
 * sent so far and the total (fetch reports no upload progress, hence XMLHttpRequest).
 */
export function uploadFiles(
  dir: string,
  files: File[],
  onProgress: (sent: number, total: number) => void,
): UploadHandle {
  const xhr = new XMLHttpRequest();
  const form = new FormData();
  form.append('path', dir);
  for (const f of files) form.append('files', f, f.name);
  const done = new Promise<UploadReply>((resolve, reject) => {
    xhr.upload.onprogress = (ev) => {
      if (ev.lengthComputable) onProgress(ev.loaded, ev.total);
    };
    xhr.onload = () => {
      let body: { data?: unknown; error?: { code?: string; message?: string } } = {};
      try {
        // A reply of "null" or a bare value is no envelope either.
        body = JSON.parse(xhr.responseText) ?? {};
      } catch {
        // not an envelope: the status says enough
      }
      if (xhr.status >= 200 && xhr.status < 300 && body.data) {
        try {
          resolve(checkReply(`POST ${base}/upload`, uploadReply, body.data));
        } catch (err) {
          reject(err);
        }
        return;
      }
      reject(
        new ApiError(
          xhr.status,
          body.error?.code ?? '',
          body.error?.message || `upload failed with status ${xhr.status}`,
        ),
      );
    };
    xhr.onerror = () => reject(new ApiError(0, '', 'the upload did not reach the node'));
    xhr.onabort = () => reject(new ApiError(0, 'ABORTED', 'upload cancelled'));
  });
  xhr.open('POST', `${base}/upload`);
  xhr.withCredentials = true;
  const csrf = typeof document === 'undefined' ? undefined : readCookie(document.cookie, 'csrf_token');
  if (csrf) xhr.setRequestHeader('X-CSRF-Token', csrf);
  xhr.send(form);
  return { done, abort: () => xhr.abort() };
}
