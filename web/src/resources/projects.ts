// Projects: list, create (optionally deploying at once), read with the deployment history and
// the workspace, change, delete (force for a deployed one) and deploy.
import { api } from '../api';
import { arrayOf, nullable, num, object, optional, str } from '../shape';
import { pageOf, seg, statusReply, type Call } from './common';

export const projectKinds = ['nodejs', 'go', 'php', 'rust', 'static', 'docker', 'wordpress', 'morvek_cms'] as const;
export type ProjectKind = (typeof projectKinds)[number];
export const sourceTypes = ['', 'existing_path', 'docker_image', 'git', 'upload', 'template'] as const;

export interface Project {
  id: string;
  name: string;
  slug: string;
  kind: string;
  runtime: string;
  source_type: string;
  source_ref: string;
  stack_name: string;
  domain: string;
  /** The host port; 0 until the first deployment allocates one. */
  port: number;
  container_port: number;
  /** "draft", "configured", "running" or "failed". */
  status: string;
  health_check: string;
  notes: string;
  created_at: string;
  updated_at: string;
  last_deployed_at?: string;
}

export interface Deployment {
  id: string;
  project_id: string;
  version: number;
  /** "deploying", "running" or "failed". */
  status: string;
  source_type: string;
  source_ref: string;
  stack_name: string;
  build_command: string;
  start_command: string;
  output_dir: string;
  port: number;
  container_port: number;
  health_check: string;
  /** "stack deployed" or why the deployment failed. */
  message: string;
  created_at: string;
  completed_at?: string;
}

/** The project's workspace on the host and its container network. */
export interface Isolation {
  root_dir: string;
  app_dir: string;
  public_dir: string;
  data_dir: string;
  logs_dir: string;
  secrets_dir: string;
  runtime_dir: string;
  network: string;
}

export interface ProjectPage {
  items: Project[];
  total: number;
  page: number;
  per_page: number;
}

export interface ProjectDetail {
  project: Project;
  /** The 20 newest deployments, newest first. */
  deployments: Deployment[];
  isolation?: Isolation;
}

/** What a client sends: every member optional; empty values keep the stored ones on update. */
export interface ProjectInput {
  name?: string;
  kind?: string;
  source_type?: string;
  source_ref?: string;
  domain?: string;
  port?: number;
  container_port?: number;
  health_check?: string;
  build_command?: string;
  start_command?: string;
  output_dir?: string;
  deploy_now?: boolean;
}

export interface Created {
  project: Project;
  deployment: Deployment | null;
  /** Why the deploy_now deployment failed; "" when none ran or it succeeded. */
  deployment_error: string;
  isolation: Isolation;
}

export interface Deployed {
  project: Project;
  deployment: Deployment;
}

const project = object<Project>({
  id: str,
  name: str,
  slug: str,
  kind: str,
  runtime: str,
  source_type: str,
  source_ref: str,
  stack_name: str,
  domain: str,
  port: num,
  container_port: num,
  status: str,
  health_check: str,
  notes: str,
  created_at: str,
  updated_at: str,
  last_deployed_at: optional(str),
});
const deployment = object<Deployment>({
  id: str,
  project_id: str,
  version: num,
  status: str,
  source_type: str,
  source_ref: str,
  stack_name: str,
  build_command: str,
  start_command: str,
  output_dir: str,
  port: num,
  container_port: num,
  health_check: str,
  message: str,
  created_at: str,
  completed_at: optional(str),
});
const isolation = object<Isolation>({
  root_dir: str,
  app_dir: str,
  public_dir: str,
  data_dir: str,
  logs_dir: str,
  secrets_dir: str,
  runtime_dir: str,
  network: str,
});
const projectDetail = object<ProjectDetail>({ project, deployments: arrayOf(deployment), isolation: optional(isolation) });
const created = object<Created>({ project, deployment: nullable(deployment), deployment_error: str, isolation });
const deployed = object<Deployed>({ project, deployment });

export const listProjects = (page = 1, perPage = 50, o: Call = {}) =>
  api.get<ProjectPage>('/api/v1/projects', { page, per_page: perPage }, { ...o, shape: pageOf(project) });

export const getProject = (id: string, o: Call = {}) => api.get(`/api/v1/projects/${seg(id)}`, undefined, { ...o, shape: projectDetail });

export const createProject = (input: ProjectInput) => api.post('/api/v1/projects', input, { shape: created });

export const updateProject = (id: string, change: ProjectInput) => api.put(`/api/v1/projects/${seg(id)}`, change, { shape: project });

export const deleteProject = (id: string, force = false) =>
  api.del(`/api/v1/projects/${seg(id)}`, { shape: statusReply, ...(force ? { query: { force: 'true' } } : {}) });

/** Deploys with the given values; an empty input reuses the stored ones and the last commands. */
export const deployProject = (id: string, input: ProjectInput = {}) =>
  api.post(`/api/v1/projects/${seg(id)}/deploy`, input, { shape: deployed });
