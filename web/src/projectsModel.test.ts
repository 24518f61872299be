import { describe, expect, it } from 'vitest';
import { deleteQuestion, needsForce, projectAddress, sourceTypesFor } from './projectsModel';

describe('projectAddress', () => {
  it.each([
    [0, 'panel.example.com', ''],
    [18000, 'panel.example.com', 'http://panel.example.com:18000/'],
    [18001, '::1', 'http://[::1]:18001/'],
  ])('port %i on %s', (port, hostname, want) => {
    expect(projectAddress({ port }, { protocol: 'https:', hostname })).toBe(want);
  });
});

describe('delete confirmation', () => {
  it('asks for force only with a stack', () => {
    expect(needsForce({ stack_name: '' })).toBe(false);
    expect(deleteQuestion({ name: 'Shop', stack_name: '' })).toBe('Delete Shop?');
    expect(needsForce({ stack_name: 'project-shop' })).toBe(true);
    expect(deleteQuestion({ name: 'Shop', stack_name: 'project-shop' })).toContain('stack keeps running');
  });
});

describe('sourceTypesFor', () => {
  it('offers what the kind can deploy', () => {
    expect(sourceTypesFor('docker')).toEqual(['docker_image']);
    expect(sourceTypesFor('static')).toEqual(['', 'existing_path']);
  });
});
