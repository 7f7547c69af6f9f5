// The Insights view: flaky, failing and slower scenarios, failures by cause, and the contract
// coverage of every service.
import { useEffect, useState } from 'react';
import type { Shared } from '../app';
import { get, message } from '../api';
import { plural, secs } from '../format';
import type { CoverageService, Insights, ScenarioInsight } from '../types';
import { Marks } from './scenarios';

export function InsightsView({ s }: { s: Shared }) {
  const [tab, setTab] = useState<'runs' | 'coverage'>('runs');
  return (
    <div className="view insights-view">
      <header className="view-header">
        <h1>Insights</h1>
      </header>
      <div className="tabs" role="tablist">
        <button role="tab" aria-selected={tab === 'runs'} className={'tab' + (tab === 'runs' ? ' chosen' : '')} onClick={() => setTab('runs')}>
          Runs
        </button>
        <button role="tab" aria-selected={tab === 'coverage'} className={'tab' + (tab === 'coverage' ? ' chosen' : '')} onClick={() => setTab('coverage')}>
          Contract coverage
        </button>
      </div>
      {tab === 'runs' ? <RunsTab s={s} /> : <CoverageTab s={s} />}
    </div>
  );
}

function useData<T>(path: string, version: number): { data: T | null; error: string } {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    get<T>(path).then(
      (d) => live && (setData(d), setError('')),
      (e) => live && setError(message(e)),
    );
    return () => {
      live = false;
    };
  }, [path, version]);
  return { data, error };
}

function RunsTab({ s }: { s: Shared }) {
  const { data, error } = useData<Insights>('api/insights', s.version);
  if (error) return <p className="error">{error}</p>;
  if (!data) return <p className="muted">Loading…</p>;
  const scenarios = data.scenarios ?? [];
  const flaky = scenarios.filter((x) => x.flaky);
  const failing = scenarios.filter((x) => !x.flaky && x.results.endsWith('f'));
  const slower = scenarios.filter((x) => x.slower);
  const open = (id: string) => id && s.go('history', { run: id });
  const Row = ({ x, children }: { x: ScenarioInsight; children?: React.ReactNode }) => (
    <li>
      <button className="row-main" onClick={() => open(x.lastRun)}>
        <Marks results={x.results} />
        <span className="name">{x.key}</span>
        <span className="muted small">{children}</span>
      </button>
    </li>
  );
  return (
    <div className="insights">
      <p>The last {plural(data.runs, 'test run')}.</p>
      <h2>Flaky</h2>
      {flaky.length === 0 ? <p className="muted">No scenario went from passing to failing and back.</p> : null}
      <ul className="rows-list">
        {flaky.map((x) => (
          <Row key={x.key} x={x}>
            {x.band}: changed in {Math.round(x.rate * 100)}% of its runs
          </Row>
        ))}
      </ul>
      {failing.length ? <h2>Failing</h2> : null}
      <ul className="rows-list">
        {failing.map((x) => (
          <Row key={x.key} x={x} />
        ))}
      </ul>
      {slower.length ? <h2>Slower than usual</h2> : null}
      <ul className="rows-list">
        {slower.map((x) => (
          <Row key={x.key} x={x}>
            {secs(x.lastMs)}; usually {secs(x.medianMs)}
          </Row>
        ))}
      </ul>
      {(data.causes ?? []).length ? <h2>Failures by cause</h2> : null}
      <ul className="rows-list">
        {(data.causes ?? []).map((c) => (
          <li key={c.signature}>
            <button className="row-main" title={c.example} onClick={() => open(c.lastRun)}>
              <span className="times">{c.times}×</span>
              <span className="name mono">{c.signature}</span>
              <span className="badge">{c.category}</span>
              <span className="muted small">{plural((c.scenarios ?? []).length, 'scenario')}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function CoverageTab({ s }: { s: Shared }) {
  const { data, error } = useData<CoverageService[]>('api/coverage', s.version);
  if (error) return <p className="error">{error}</p>;
  if (!data) return <p className="muted">Loading…</p>;
  return (
    <div className="coverage">
      <p className="muted">Declared: a scenario has a line for it. Observed: it happened in the last runs, in a service that ran for real.</p>
      {data.map((svc) => {
        const items = svc.items ?? [];
        const known = items.filter((i) => !i.unknown);
        return (
          <details key={svc.name} className="coverage-service" open={data.length < 4}>
            <summary>
              <strong>{svc.name}</strong>{' '}
              <span className="muted small">
                {known.length} in the contract · {known.filter((i) => i.declared).length} declared · {known.filter((i) => i.observed).length} observed
              </span>
            </summary>
            {svc.problem ? <p className="warning">{svc.problem}</p> : null}
            <table>
              <tbody>
                {items.map((i) => (
                  <tr key={i.kind + i.name + (i.status ?? '')}>
                    <td className="mono">{i.kind === 'http' ? `${i.name} → ${i.status ?? ''}` : `${i.kind} ${i.name}`}</td>
                    <td>{i.unknown ? <span className="warning">not in the contract</span> : null}</td>
                    <td className={i.declared ? 'pass' : 'muted'}>{i.declared ? '✓ declared' : '– not declared'}</td>
                    <td className={i.observed ? 'pass' : 'muted'}>{i.observed ? '✓ observed' : '– not observed'}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </details>
        );
      })}
    </div>
  );
}
