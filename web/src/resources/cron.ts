// Cron jobs: list, create, change, delete, run now, and the node's own list of coming runs.
import { api } from '../api';
import { seg, type Call } from './common';

export interface CronJob {
  id: string;
  name: string;
  command: string;
  minute: string;
  hour: string;
  day: string;
  month: string;
  weekday: string;
  active: boolean;
  /** The latest recorded run; null before the first. */
  last_run_at: string | null;
  /** Exit status of the latest recorded run (-1: killed or could not start); 0 before any. */
  last_exit: number;
  created_at: string;
}

/** A job as the list and read replies give it, with what the scheduler knows of it. */
export interface CronJobState extends CronJob {
  /** The latest run's output, secret-looking lines redacted; "" when none is kept. */
  last_output: string;
  /** The latest run's duration since the node started ("1.2s"); null before it. */
  last_duration: string | null;
  /** The next run the scheduler computed; null for inactive jobs and until its first pass. */
  next_run: string | null;
}

/** What a client sets of a job. */
export type CronJobInput = Pick<
  CronJob,
  'name' | 'command' | 'minute' | 'hour' | 'day' | 'month' | 'weekday' | 'active'
>;

export interface RunOutcome {
  exit_code: number;
  output: string;
  duration: string;
}

export interface NextRuns {
  job_id: string;
  next_runs: string[];
  expression: string;
}

export const listCronJobs = (o: Call = {}) => api.get<CronJobState[]>('/api/v1/cron', undefined, o);

export const createCronJob = (job: CronJobInput) => api.post<CronJob>('/api/v1/cron', job);

export const updateCronJob = (id: string, change: Partial<CronJobInput>) =>
  api.put<CronJob>(`/api/v1/cron/${seg(id)}`, change);

export const deleteCronJob = (id: string) => api.del<{ status: string }>(`/api/v1/cron/${seg(id)}`);

/** Runs the job now and waits for it (up to the five-minute limit). */
export const runCronJob = (id: string) => api.post<RunOutcome>(`/api/v1/cron/${seg(id)}/run`, {});

export const cronNextRuns = (id: string, count = 10, o: Call = {}) =>
  api.get<NextRuns>(`/api/v1/cron/${seg(id)}/next-runs`, { count }, o);
