import { describe, expect, it } from 'vitest';
import { deployedThenFailed, stackProblems } from './stacks';

describe('stackProblems', () => {
  it('splits a validation message into its problems, in order', () => {
    expect(
      stackProblems(
        'stack validation failed:\n  - name is required\n  - service "web": port -1 out of range',
      ),
    ).toEqual(['name is required', 'service "web": port -1 out of range']);
  });
  it('keeps any other message whole, line breaks included', () => {
    expect(stackProblems('YAML bomb detected: nesting too deep (11 > 10 levels)')).toEqual([
      'YAML bomb detected: nesting too deep (11 > 10 levels)',
    ]);
    expect(stackProblems('parse YAML: line 2\n  - x')).toEqual(['parse YAML: line 2\n  - x']);
  });
});

describe('deployedThenFailed', () => {
  it('tells a failed deploy that was rolled back from a refused file', () => {
    const cases: Array<[string, boolean]> = [
      ['deploy service "web": start container: port is already allocated', true],
      ['deploy domain "shop.example": mesh coordinator unreachable', true],
      ['clean up previous deployment: service "web": container still running', true],
      ['deployment cancelled', true],
      ['stack validation failed:\n  - version is required', false],
      ['invalid stack name', false],
      ['parse YAML: yaml-cpp: error at line 3, column 1: end of map not found', false],
    ];
    for (const [message, want] of cases) expect(deployedThenFailed(message), message).toBe(want);
  });
});
