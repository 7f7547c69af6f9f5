// The pipeline of a run: one lane per flow with six stage boxes and one box per scenario, whose
// states follow the run's events.
import type { EngineEvent, FlowView, PlanView, RunRequest, RunStatus } from './types';
import { scenarioRef } from './scenarios';

export type State = 'Waiting' | 'Running' | 'Done' | 'Failed' | 'Cancelled' | 'Skipped';

export const stages = [
  { key: 'cluster', title: 'Cluster' },
  { key: 'images', title: 'Images' },
  { key: 'namespace', title: 'Namespace' },
  { key: 'apply', title: 'Apply' },
  { key: 'rollout', title: 'Rollouts' },
  { key: 'run', title: 'Scenarios' },
] as const;

export interface Box {
  state: State;
  msg: string;
}

export interface StepBox {
  line: number;
  role: string;
  text: string;
  state: State;
}

export interface ScenarioBox {
  file: string;
  name: string;
  ref: string;
  state: State;
  steps: StepBox[];
}

export interface Lane {
  flow: string;
  plan: PlanView | null;
  stages: Record<string, Box>;
  scenarios: ScenarioBox[];
}

// A status word of the engine or the runner as a state of a box.
export function stateOf(status: string | undefined): State {
  switch (status) {
    case 'running':
      return 'Running';
    case 'passed':
    case 'done':
    case 'ok':
      return 'Done';
    case 'failed':
      return 'Failed';
    case 'cancelled':
      return 'Cancelled';
    case 'skipped':
      return 'Skipped';
    default:
      return 'Waiting';
  }
}

export function lanes(req: RunRequest, flows: FlowView[]): Lane[] {
  if (req.kind === 'down') return [];
  const chosen = req.flow ? flows.filter((f) => f.name === req.flow) : flows;
  return chosen.map((f) => {
    const st: Record<string, Box> = {};
    for (const s of stages) {
      let state: State = 'Waiting';
      if (s.key === 'run' && req.kind === 'up') state = 'Skipped';
      if (s.key !== 'run' && req.skipDeploy) state = 'Skipped';
      st[s.key] = { state, msg: '' };
    }
    const scenarios: ScenarioBox[] = [];
    for (const file of f.files) {
      for (const s of file.scenarios) {
        scenarios.push({
          file: file.path,
          name: s.name,
          ref: scenarioRef(file.path, s),
          state: 'Waiting',
          steps: s.steps.map((x) => ({ line: x.line, role: x.role, text: x.text, state: 'Waiting' as State })),
        });
      }
    }
    return { flow: f.name, plan: null, stages: st, scenarios };
  });
}

// The lanes that an event speaks of: its flow's lane; in a test of all flows together, an
// event of a flow that is no lane applies to every lane.
function targets(ls: Lane[], ev: EngineEvent, together: boolean): Lane[] {
  const own = ls.filter((l) => l.flow === ev.flow);
  if (own.length > 0 || !together) return own;
  return ls;
}

// The lanes after one event; the lanes given are left alone.
export function apply(ls: Lane[], ev: EngineEvent, req: RunRequest): Lane[] {
  const hit = new Set(targets(ls, ev, req.together));
  return ls.map((l) => {
    if (!hit.has(l)) return l;
    if (ev.type === 'plan') return { ...l, plan: ev.plan ?? null };
    if (ev.type === 'stage' && ev.stage && l.stages[ev.stage]) {
      return { ...l, stages: { ...l.stages, [ev.stage]: { state: stateOf(ev.status), msg: ev.msg ?? '' } } };
    }
    if (ev.type === 'progress' && ev.progress) {
      const p = ev.progress;
      return {
        ...l,
        scenarios: l.scenarios.map((s) => {
          if (s.name !== p.Scenario || !sameFile(s.file, p.File)) return s;
          if (p.Role === 'scenario') return { ...s, state: stateOf(p.Status) };
          return { ...s, steps: s.steps.map((st) => (st.line === p.Line ? { ...st, state: stateOf(p.Status) } : st)) };
        }),
      };
    }
    return l;
  });
}

// Paths of the map and of the runner may differ by a leading folder; the ends must agree.
function sameFile(a: string, b: string): boolean {
  if (a === b) return true;
  return a.endsWith('/' + b) || b.endsWith('/' + a);
}

// When the run has ended, whatever still runs was cancelled or failed.
export function settle(ls: Lane[], status: RunStatus): Lane[] {
  const end: State = status === 'cancelled' ? 'Cancelled' : 'Failed';
  const fix = (s: State) => (s === 'Running' ? end : s);
  return ls.map((l) => ({
    ...l,
    stages: Object.fromEntries(Object.entries(l.stages).map(([k, b]) => [k, { ...b, state: fix(b.state) }])),
    scenarios: l.scenarios.map((s) => ({ ...s, state: fix(s.state), steps: s.steps.map((st) => ({ ...st, state: fix(st.state) })) })),
  }));
}

export function laneTitle(l: Lane): string {
  if (!l.plan) return l.flow;
  const modes = Object.values(l.plan.services ?? {});
  const real = modes.filter((m) => m.startsWith('real')).length;
  const mocked = modes.length - real;
  return `${l.flow} · ${real} real · ${mocked} mocked · ${(l.plan.skipped ?? []).length} left out`;
}

export function pipelineOf(req: RunRequest, flows: FlowView[], events: EngineEvent[], ended: RunStatus | null): Lane[] {
  let ls = lanes(req, flows);
  for (const ev of events) ls = apply(ls, ev, req);
  if (ended && ended !== 'queued' && ended !== 'running') ls = settle(ls, ended);
  return ls;
}
