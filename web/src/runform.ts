// The Run view's form: its operations, the request it posts and the label of its button.
import type { ClusterState, RunRequest } from './types';

export type Operation = 'test' | 'up' | 'down';

export const operationTitles: Record<Operation, string> = { test: 'Test', up: 'Up', down: 'Down' };

export function describe(op: Operation, team: boolean): string {
  switch (op) {
    case 'test':
      return 'Deploy each flow and run its scenarios.';
    case 'up':
      return 'Deploy a flow and leave it running.';
    case 'down':
      return team ? 'Delete the environment of the team.' : 'Delete the kind cluster and everything in it.';
  }
}

export interface Form {
  op: Operation;
  flow: string;
  local: string[];
  tags: string;
  refs: string;
  skipBuild: boolean;
  together: boolean;
  failed: boolean;
  skipDeploy: boolean;
  reset: boolean;
}

export const emptyForm: Form = {
  op: 'test',
  flow: '',
  local: [],
  tags: '',
  refs: '',
  skipBuild: false,
  together: false,
  failed: false,
  skipDeploy: false,
  reset: false,
};

export interface Item {
  key: string;
  value: string;
}

// The comma-separated items of a field: trimmed, empty ones skipped, each split at its first
// "=" with only the text up to a second "=" kept as its value. A bare item has the empty key.
export function items(text: string): Item[] {
  const out: Item[] = [];
  for (const raw of text.split(',')) {
    const item = raw.trim();
    if (item === '') continue;
    const eq = item.indexOf('=');
    if (eq < 0) {
      out.push({ key: '', value: item });
      continue;
    }
    const value = item.slice(eq + 1).split('=')[0];
    out.push({ key: item.slice(0, eq).trim(), value: value.trim() });
  }
  return out;
}

// Image tags: a tag after a service's name under that service, a bare tag under the empty key.
export function tagsOf(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const { key, value } of items(text)) out[key] = value;
  return out;
}

// Git refs: only the items that name a service.
export function refsOf(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const { key, value } of items(text)) if (key !== '') out[key] = value;
  return out;
}

// The tag field after choosing a version of a service: that service's earlier item replaced.
export function withTag(text: string, service: string, tag: string): string {
  const kept = text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '' && (s.indexOf('=') < 0 || s.slice(0, s.indexOf('=')).trim() !== service));
  kept.push(`${service}=${tag}`);
  return kept.join(', ');
}

// The request the form posts; every operation sends the same fields.
export function buildRequest(f: Form): RunRequest {
  return {
    kind: f.op,
    flow: f.flow,
    local: [...f.local],
    with: [],
    mock: [],
    tags: tagsOf(f.tags),
    refs: refsOf(f.refs),
    reset: f.reset,
    skipBuild: f.skipBuild,
    skipDeploy: f.skipDeploy,
    failed: f.op === 'test' ? f.failed : false,
    together: f.op === 'test' && f.flow === '' ? f.together : false,
  };
}

export function buttonLabel(op: Operation, team: boolean, cluster: ClusterState | null): string {
  let label = op === 'test' ? 'Run tests' : op === 'up' ? 'Deploy flow' : team ? 'Delete environment' : 'Delete cluster';
  if (cluster?.busy) {
    const queued = cluster.queued ?? 0;
    label += ' (after ' + (queued === 0 ? 'the current run' : `${queued + 1} runs`) + ')';
  }
  return label;
}

export function confirmText(team: boolean, cluster: string): string {
  return team
    ? 'Delete the environment of the team? Its data will be lost.'
    : `Delete the cluster '${cluster}'? Everything in it will be lost.`;
}

export function disabled(f: Form): boolean {
  return f.op === 'up' && f.flow === '';
}
