// The control-plane event feed, filtered and paged by the server.
import { api, type Query } from '../api';
import type { Call, OffsetPage } from './common';

export interface FeedEvent {
  id: string;
  title: string;
  body: string;
  source: string;
  type: string;
  result?: string;
  actor?: string;
  resource?: string;
  request_id?: string;
  timestamp: string;
}

export interface EventFeed {
  items: FeedEvent[];
  summary: Record<string, number>;
  pagination: OffsetPage;
}

export interface EventFilter extends Query {
  source?: string;
  type?: string;
  q?: string;
  limit?: number;
  offset?: number;
}

export const listEvents = (filter: EventFilter, o: Call = {}) =>
  api.get<EventFeed>('/api/v1/events', filter, o);
