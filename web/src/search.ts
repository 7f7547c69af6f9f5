// The search dialog's candidates and how typed words pick them.
import type { WorkspaceMap } from './types';
import { scenarioRef } from './scenarios';

export const views = ['map', 'scenarios', 'run', 'history', 'insights', 'cluster'] as const;
export type ViewName = (typeof views)[number];

export const viewTitles: Record<ViewName, string> = {
  map: 'Map',
  scenarios: 'Scenarios',
  run: 'Run',
  history: 'History',
  insights: 'Insights',
  cluster: 'Cluster',
};

export type Target =
  | { view: 'page'; page: ViewName }
  | { view: 'flow'; flow: string }
  | { view: 'scenario'; ref: string }
  | { view: 'service'; service: string };

export interface Candidate {
  kind: 'page' | 'flow' | 'scenario' | 'service';
  name: string;
  note: string;
  target: Target;
}

export const maxCandidates = 12;

export function candidates(ws: WorkspaceMap | null): Candidate[] {
  const out: Candidate[] = views.map((v) => ({
    kind: 'page' as const,
    name: viewTitles[v],
    note: '',
    target: { view: 'page' as const, page: v },
  }));
  if (!ws) return out;
  for (const f of ws.flows) out.push({ kind: 'flow', name: f.name, note: '', target: { view: 'flow', flow: f.name } });
  for (const f of ws.flows) {
    for (const file of f.files) {
      for (const s of file.scenarios) {
        out.push({ kind: 'scenario', name: s.name, note: f.name, target: { view: 'scenario', ref: scenarioRef(file.path, s) } });
      }
    }
  }
  for (const s of ws.services) out.push({ kind: 'service', name: s.name, note: '', target: { view: 'service', service: s.name } });
  return out;
}

// Candidates in which every typed word occurs, ignoring case, in the kind, name or note; at most
// twelve.
export function matches(all: Candidate[], typed: string): Candidate[] {
  const words = typed.toLowerCase().split(/\s+/).filter((w) => w !== '');
  const out: Candidate[] = [];
  for (const c of all) {
    const hay = `${c.kind} ${c.name} ${c.note}`.toLowerCase();
    if (words.every((w) => hay.includes(w))) {
      out.push(c);
      if (out.length === maxCandidates) break;
    }
  }
  return out;
}
