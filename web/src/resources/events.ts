// The control-plane event feed, filtered and paged by the server.
import { api, type Query } from '../api';
import { arrayOf, num, object, optional, recordOf, str } from '../shape';
import { offsetPageShape, type Call, type OffsetPage } from './common';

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

export const feedEventShape = object<FeedEvent>({
  id: str,
  title: str,
  body: str,
  source: str,
  type: str,
  result: optional(str),
  actor: optional(str),
  resource: optional(str),
  request_id: optional(str),
  timestamp: str,
});

const eventFeed = object<EventFeed>({
  items: arrayOf(feedEventShape),
  summary: recordOf(num),
  pagination: offsetPageShape,
});

export interface EventFilter extends Query {
  source?: string;
  type?: string;
  q?: string;
  limit?: number;
  offset?: number;
}

export const listEvents = (filter: EventFilter, o: Call = {}) =>
  api.get('/api/v1/events', filter, { ...o, shape: eventFeed });
