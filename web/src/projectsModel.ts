// What the projects view derives from project records: the address a deployed project answers
// on, which source types make sense for a kind, and the wording of a delete confirmation.
import type { Project } from './resources/projects';

/** The project's allocated port on the node's own host name; "" before the first deployment. */
export function projectAddress(p: Pick<Project, 'port'>, loc: { protocol: string; hostname: string }): string {
  if (!p.port) return '';
  const host = loc.hostname.includes(':') ? `[${loc.hostname}]` : loc.hostname;
  return `http://${host}:${p.port}/`;
}

/** The source types a deployment of this kind can use ("" lets the node choose the workspace). */
export function sourceTypesFor(kind: string): string[] {
  if (kind === 'docker') return ['docker_image'];
  if (kind === 'wordpress' || kind === 'morvek_cms') return ['', 'git', 'upload', 'template'];
  return ['', 'existing_path'];
}

/** Language kinds build and start with commands; the others do not. */
export function takesCommands(kind: string): boolean {
  return ['nodejs', 'go', 'php', 'rust'].includes(kind);
}

/** A project that has been deployed keeps a stack: deleting its record needs force. */
export function needsForce(p: Pick<Project, 'stack_name'>): boolean {
  return p.stack_name !== '';
}

export function deleteQuestion(p: Pick<Project, 'name' | 'stack_name'>): string {
  if (!needsForce(p)) return `Delete ${p.name}?`;
  return (
    `${p.name} has the stack ${p.stack_name}. Deleting removes only the project record and its ` +
    'history; the stack keeps running and the workspace stays on disk. Delete anyway?'
  );
}
