// The Scenarios view: every flow's files and scenarios with their last results, a filter, and
// runs of one scenario or a whole flow.
import { useEffect, useRef, useState } from 'react';
import type { Shared } from '../app';
import { get, message, post } from '../api';
import { filtered, scenarioRef, scenarioRequest } from '../scenarios';
import { secs } from '../format';
import type { Insights, ScenarioInsight, ScenarioView, Summary } from '../types';

export function ScenariosView({ s, focus }: { s: Shared; focus: string }) {
  const { ws, version } = s;
  const [filter, setFilter] = useState('');
  const [skipDeploy, setSkipDeploy] = useState(false);
  const [error, setError] = useState('');
  const [insights, setInsights] = useState<Insights | null>(null);

  useEffect(() => {
    get<Insights>('api/insights').then(setInsights, () => setInsights(null));
  }, [version]);

  const byKey = new Map<string, ScenarioInsight>();
  for (const x of insights?.scenarios ?? []) byKey.set(x.key, x);

  const run = async (flow: string, scenarios: string[]) => {
    setError('');
    try {
      const runs = await get<Summary[]>('api/runs');
      const r = await post<Summary>('api/runs', scenarioRequest(runs, flow, scenarios, skipDeploy));
      s.changed();
      s.go('run', { run: r.id });
    } catch (e) {
      setError(message(e));
    }
  };

  const flows = filtered(ws.flows, filter);
  const any = ws.flows.some((f) => f.files.some((file) => file.scenarios.length > 0));
  return (
    <div className="view scenarios-view">
      <header className="view-header">
        <h1>Scenarios</h1>
        <div className="tools">
          <input type="search" value={filter} onChange={(e) => setFilter(e.target.value)} placeholder="Filter by name or line" aria-label="Filter by name or line" />
          <label className="check">
            <input type="checkbox" checked={skipDeploy} onChange={(e) => setSkipDeploy(e.target.checked)} /> Run against what is already deployed
          </label>
          <span className="muted small">Runs have the options of the last one of the flow</span>
        </div>
      </header>
      {error ? <p className="error">{error}</p> : null}
      {flows.length === 0 ? <p className="muted">{filter.trim() && any ? 'No scenario has this text.' : 'The workspace has no scenario yet.'}</p> : null}
      {flows.map((f) => (
        <section key={f.name} className="flow-block">
          <div className="flow-head">
            <h2>{f.name}</h2>
            <button className="button" onClick={() => run(f.name, [])}>Run the flow</button>
          </div>
          {f.files.map((file) => (
            <div key={file.path} className="file">
              <div className="mono small muted">{file.path}</div>
              {file.scenarios.map((sc) => {
                const ref = scenarioRef(file.path, sc);
                return (
                  <ScenarioRow
                    key={ref}
                    sc={sc}
                    anchor={ref}
                    focused={focus === ref}
                    insight={byKey.get(`${file.path}::${sc.name}`)}
                    onRun={() => run(f.name, [ref])}
                    onLast={(id) => s.go('history', { run: id })}
                  />
                );
              })}
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}

export function Marks({ results }: { results: string }) {
  const last = results.slice(-15);
  return (
    <span className="marks" title={last ? 'Its last runs, the newest on the right' : 'It did not run yet'}>
      {last === '' ? <span className="mark none" /> : null}
      {[...last].map((r, i) => (
        <span key={i} className={'mark ' + (r === 'p' ? 'pass' : 'fail')} />
      ))}
    </span>
  );
}

function ScenarioRow({ sc, anchor, focused, insight, onRun, onLast }: { sc: ScenarioView; anchor: string; focused: boolean; insight?: ScenarioInsight; onRun: () => void; onLast: (id: string) => void }) {
  const ref = useRef<HTMLDetailsElement>(null);
  useEffect(() => {
    if (focused && ref.current) {
      ref.current.open = true;
      ref.current.scrollIntoView({ block: 'center' });
      ref.current.querySelector('summary')?.focus();
    }
  }, [focused]);
  return (
    <details ref={ref} className={'scenario' + (focused ? ' focused' : '')} id={anchor}>
      <summary>
        <Marks results={insight?.results ?? ''} />
        <span className="name">{sc.name}</span>
        {sc.errors.length ? <span className="badge fail">{sc.errors.length}</span> : null}
        {insight?.flaky ? <span className="badge warn">flaky</span> : null}
        {insight ? <span className="muted small">{secs(insight.lastMs)}</span> : null}
        <button
          className="button small"
          disabled={sc.errors.length > 0}
          onClick={(e) => {
            e.preventDefault();
            onRun();
          }}
        >
          Run
        </button>
      </summary>
      <div className="body">
        {sc.errors.map((e) => (
          <p key={e} className="error">{e}</p>
        ))}
        <ol className="lines mono">
          {sc.steps.map((st) => (
            <li key={st.line} className={'role-' + st.role}>
              <span className="line">{st.line}</span>
              <span className="text">{st.text}</span>
            </li>
          ))}
        </ol>
        {insight?.lastRun ? (
          <button className="link" onClick={() => onLast(insight.lastRun)}>Open its last run</button>
        ) : null}
      </div>
    </details>
  );
}
