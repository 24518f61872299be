import { describe, expect, it } from 'vitest';
import { stackProblems } from './stacks';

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
