// Scenario references, the filter of the Scenarios view, and the requests that run scenarios
// again.
import type { FlowView, RunRequest, ScenarioView, Summary, ReportView } from './types';

// The file path, ":" and the scenario's row (its line when the row is 0).
export function scenarioRef(path: string, s: Pick<ScenarioView, 'row' | 'line'>): string {
  return `${path}:${s.row || s.line}`;
}

// Whether a scenario stays under the filter: its name or one of its step texts holds it.
export function keeps(s: ScenarioView, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  if (f === '') return true;
  return s.name.toLowerCase().includes(f) || s.steps.some((st) => st.text.toLowerCase().includes(f));
}

// The flows with their files and scenarios that the filter keeps; empty files and flows go.
export function filtered(flows: FlowView[], filter: string): FlowView[] {
  const out: FlowView[] = [];
  for (const f of flows) {
    const files = f.files
      .map((file) => ({ ...file, scenarios: file.scenarios.filter((s) => keeps(s, filter)) }))
      .filter((file) => file.scenarios.length > 0);
    if (files.length > 0) out.push({ ...f, files });
  }
  return out;
}

const localFolder = (item: string) => item.includes('=');

// The request of a run from the Scenarios view: the options of the newest test of the same flow
// (or of all flows), without local folders given on the command line.
export function scenarioRequest(runs: Summary[], flow: string, scenarios: string[], skipDeploy: boolean): RunRequest {
  let last: RunRequest | undefined;
  let newest = '';
  for (const r of runs) {
    if (r.request.kind !== 'test') continue;
    if (r.request.flow !== flow && r.request.flow !== '') continue;
    if (last === undefined || r.id > newest) {
      last = r.request;
      newest = r.id;
    }
  }
  return {
    kind: 'test',
    flow,
    scenarios,
    local: (last?.local ?? []).filter((l) => !localFolder(l)),
    with: last?.with ?? [],
    mock: last?.mock ?? [],
    tags: last?.tags ?? {},
    refs: last?.refs ?? {},
    reset: false,
    skipBuild: false,
    skipDeploy,
    together: false,
  };
}

// A finished test whose local builds name no working copy may run again.
export function rerunAllowed(run: Summary): boolean {
  if (run.request.kind !== 'test') return false;
  if (run.status === 'queued' || run.status === 'running') return false;
  return !(run.request.local ?? []).some(localFolder);
}

// The file ":" line of every failed case of the report.
export function failedRefs(report: ReportView | undefined): string[] {
  const out: string[] = [];
  for (const f of report?.Flows ?? []) {
    for (const c of f.Cases ?? []) if (!c.OK) out.push(`${c.File}:${c.Line}`);
  }
  return out;
}

export function rerunFailed(run: Summary, report: ReportView | undefined): RunRequest {
  return { ...run.request, failed: false, scenarios: failedRefs(report) };
}

export function rerunOne(run: Summary, flow: string, file: string, line: number): RunRequest {
  return { ...run.request, failed: false, flow, scenarios: [`${file}:${line}`] };
}
