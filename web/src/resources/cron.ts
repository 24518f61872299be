// Cron jobs: list, create, change, delete, run now, and the node's own list of coming runs.
import { api } from '../api';
import { arrayOf, bool, nullable, num, object, str, type Fields } from '../shape';
import { seg, statusReply, type Call } from './common';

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

const cronJobFields: Fields<CronJob> = {
  id: str,
  name: str,
  command: str,
  minute: str,
  hour: str,
  day: str,
  month: str,
  weekday: str,
  active: bool,
  last_run_at: nullable(str),
  last_exit: num,
  created_at: str,
};
const cronJob = object<CronJob>(cronJobFields);
const cronJobState = object<CronJobState>({
  ...cronJobFields,
  last_output: str,
  last_duration: nullable(str),
  next_run: nullable(str),
});
const runOutcome = object<RunOutcome>({ exit_code: num, output: str, duration: str });
const nextRuns = object<NextRuns>({ job_id: str, next_runs: arrayOf(str), expression: str });

export const listCronJobs = (o: Call = {}) => api.get('/api/v1/cron', undefined, { ...o, shape: arrayOf(cronJobState) });

export const createCronJob = (job: CronJobInput) => api.post('/api/v1/cron', job, { shape: cronJob });

export const updateCronJob = (id: string, change: Partial<CronJobInput>) =>
  api.put(`/api/v1/cron/${seg(id)}`, change, { shape: cronJob });

export const deleteCronJob = (id: string) => api.del(`/api/v1/cron/${seg(id)}`, { shape: statusReply });

/** Runs the job now and waits for it (up to the five-minute limit). */
export const runCronJob = (id: string) => api.post(`/api/v1/cron/${seg(id)}/run`, {}, { shape: runOutcome });

export const cronNextRuns = (id: string, count = 10, o: Call = {}) =>
  api.get(`/api/v1/cron/${seg(id)}/next-runs`, { count }, { ...o, shape: nextRuns });
