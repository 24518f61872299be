// Pure helpers of the databases view: the host port the create form proposes.

/**
 * The first port from `from` up that no database the user can see holds and the node has not
 * refused as taken; `from` itself when every port above it is known to be taken.
 */
export function freePort(from: number, taken: Iterable<number>): number {
  const held = new Set(taken);
  for (let p = from; p <= 65535; p++) if (!held.has(p)) return p;
  return from;
}

/** The port a refusal names as taken ("port 5432 is already in use"), or undefined. */
export function takenPort(message: string): number | undefined {
  const m = /^port (\d+) is already in use$/.exec(message);
  return m ? Number(m[1]) : undefined;
}
