// Following one run through its event stream. Every connection, the first and each one the
// browser's event source makes again after a break, starts with the run's whole log and every
// past event; what was received before is dropped then, so that nothing is shown twice.
import type { EngineEvent, Summary } from './types';
import { runPath } from './api';

export interface Received {
  log: string;
  events: EngineEvent[];
  start: Summary | null;
  end: Summary | null;
}

export const nothing: Received = { log: '', events: [], start: null, end: null };

export type Frame =
  | { kind: 'open' }
  | { kind: 'start'; data: Summary }
  | { kind: 'log'; data: string }
  | { kind: 'event'; data: EngineEvent }
  | { kind: 'end'; data: Summary };

export function receive(r: Received, f: Frame): Received {
  switch (f.kind) {
    case 'open':
      // The server replays the log and the events on every connection.
      return { ...r, log: '', events: [] };
    case 'start':
      return { ...r, start: f.data };
    case 'log':
      return { ...r, log: r.log + f.data };
    case 'event':
      return { ...r, events: [...r.events, f.data] };
    case 'end':
      return { ...r, end: f.data };
  }
}

export interface SourceLike {
  addEventListener(name: string, fn: (e: MessageEvent) => void): void;
  close(): void;
}

// Follows the run's stream; `onFrame` gets every frame, the "open" of each connection
// included. The source is closed after "end" and by the returned function.
export function follow(
  id: string,
  onFrame: (f: Frame) => void,
  make: (url: string) => SourceLike = (url) => new EventSource(url),
): () => void {
  const src = make(runPath(id, '/stream'));
  let closed = false;
  const close = () => {
    if (!closed) src.close();
    closed = true;
  };
  src.addEventListener('open', () => onFrame({ kind: 'open' }));
  for (const kind of ['start', 'log', 'event', 'end'] as const) {
    src.addEventListener(kind, (e: MessageEvent) => {
      if (closed) return;
      let data: unknown;
      try {
        data = JSON.parse(e.data);
      } catch {
        return;
      }
      onFrame({ kind, data } as Frame);
      if (kind === 'end') close();
    });
  }
  return close;
}
