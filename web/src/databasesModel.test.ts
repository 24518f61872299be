import { describe, expect, it } from 'vitest';
import { freePort, takenPort } from './databasesModel';

describe('freePort', () => {
  it.each([
    [5432, [], 5432],
    [5432, [5432], 5433],
    [5432, [5432, 5433, 3306], 5434],
    [6379, [5432], 6379],
    [65535, [65535], 65535],
  ])('from %d with %j taken proposes %d', (from, taken, want) => expect(freePort(from, taken)).toBe(want));
});

describe('takenPort', () => {
  it.each([
    ['port 5432 is already in use', 5432],
    ['failed to provision database', undefined],
    ['port must be between 1 and 65535', undefined],
  ])('%j names %j', (message, want) => expect(takenPort(message)).toBe(want));
});
