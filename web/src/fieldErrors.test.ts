import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { byMemberName, fieldOf, inFieldWords, useFieldErrors, type FieldWords } from './fieldErrors';

// The words of the database form: "username" must be tried before "name".
const words: FieldWords<'username' | 'password' | 'port' | 'name'> = [
  ['username', /\busername\b|user name/i],
  ['password', /\bpassword\b/i],
  ['port', /\bport\b/i],
  ['name', /\bname\b/i],
];

describe('fieldOf', () => {
  it.each([
    ['username is required for mysql databases', 'username'],
    ['database name is required', 'name'],
    ['database name may hold only letters, digits, "-" and "_"', 'name'],
    ['port must be between 1 and 65535', 'port'],
    ['password must be at most 72 bytes', 'password'],
    ['a container management error occurred', undefined],
    ['hostname lookup failed', undefined],
  ])('%j is about %s', (message, field) => expect(fieldOf(message, words)).toBe(field));
});

describe('byMemberName', () => {
  const service = byMemberName('health_port', 'working_dir', 'port');
  it.each([
    ['port must be between 0 and 65535', 'port'],
    ['health_port must be between 0 and 65535', 'health_port'],
    ['working_dir contains invalid character sequence: ..', 'working_dir'],
    ['report failed', undefined],
  ])('%j is about %s', (message, field) => expect(fieldOf(message, service)).toBe(field));
});

describe('useFieldErrors', () => {
  it('puts a refused value at its field and leaves other failures to the form', () => {
    const f = useFieldErrors(words);
    expect(f.take(new ApiError(400, 'BAD_REQUEST', 'port must be between 1 and 65535'))).toBe(true);
    expect(f.errors).toEqual({ port: 'port must be between 1 and 65535' });
    expect(f.attrs('port', 'p-msg')).toEqual({ 'aria-invalid': true, 'aria-describedby': 'p-msg' });
    expect(f.attrs('name', 'n-msg')).toEqual({ 'aria-invalid': undefined, 'aria-describedby': undefined });
    // The next attempt's failure replaces it, wherever that one belongs.
    for (const err of [
      new ApiError(500, 'INTERNAL_ERROR', 'database name is required'),
      new ApiError(0, 'UNREACHABLE', 'The node cannot be reached'),
      new ApiError(400, 'BAD_REQUEST', 'invalid JSON'),
      new TypeError('boom'),
    ]) {
      expect(f.take(err)).toBe(false);
      expect(f.errors).toEqual({});
    }
  });
});

describe('inFieldWords', () => {
  it.each([
    ['home_dir is required', 'The home directory is required'],
    ['home_dir must be an absolute path', 'The home directory must be an absolute path'],
    // A refusal in words already stays as the node says it.
    ['home directory does not exist', 'home directory does not exist'],
    [undefined, ''],
  ])('%j reads %j', (message, want) => expect(inFieldWords(message, 'home_dir', 'the home directory')).toBe(want));
});
