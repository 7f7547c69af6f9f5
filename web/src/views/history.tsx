// The History view: the runs, newest first, with the run detail of the selected one.
import { useCallback, useEffect, useState } from 'react';
import type { Shared } from '../app';
import { del, get, message, runPath } from '../api';
import { plural, seconds, startTime } from '../format';
import type { Summary } from '../types';
import { RunDetail, runTitle } from './detail';

interface Props {
  s: Shared;
  run?: string;
  setRun: (id: string | undefined) => void;
  tab?: string;
}

const going = (r: Summary) => r.status === 'queued' || r.status === 'running';

export function HistoryView({ s, run, setRun, tab }: Props) {
  const [runs, setRuns] = useState<Summary[] | null>(null);
  const [error, setError] = useState('');
  const load = useCallback(() => {
    get<Summary[]>('api/runs').then(
      (r) => {
        setRuns(r);
        setError('');
      },
      (e) => setError(message(e)),
    );
  }, []);
  useEffect(load, [load, s.version]);
  const anyGoing = (runs ?? []).some(going);
  useEffect(() => {
    if (!anyGoing) return;
    const t = setInterval(load, 3000);
    return () => clearInterval(t);
  }, [anyGoing, load]);

  const selected = run ?? runs?.[0]?.id;
  const remove = async (r: Summary) => {
    if (!window.confirm('Delete this run from the history?')) return;
    try {
      await del(runPath(r.id));
      const rest = (runs ?? []).filter((x) => x.id !== r.id);
      setRuns(rest);
      if (selected === r.id) setRun(rest[0]?.id);
    } catch (e) {
      setError(message(e));
    }
  };

  return (
    <div className="view history-view">
      <section className="run-list">
        <h1>
          History <span className="muted small">{runs ? plural(runs.length, 'run') : ''}</span>
        </h1>
        {error ? <p className="error">{error}</p> : null}
        {runs === null && !error ? <p className="muted">Loading…</p> : null}
        {runs?.length === 0 ? <p className="muted">No runs yet.</p> : null}
        <ul>
          {(runs ?? []).map((r) => (
            <li key={r.id} className={'run-row' + (r.id === selected ? ' selected' : '')}>
              <button className="row-main" aria-current={r.id === selected ? 'true' : undefined} onClick={() => setRun(r.id)}>
                <span className={'dot ' + r.status} title={r.status} />
                <span className="what">{runTitle(r)}</span>
                <span className="muted small when">
                  {startTime(r.started)} · {going(r) ? '…' : `${seconds(r.started, r.ended)}s`}
                  {r.request.kind === 'test' && !going(r) ? ` · ${r.passed}/${r.passed + r.failed} passed` : ''}
                  {r.by ? ` · ${r.by}` : ''}
                </span>
              </button>
              {!going(r) ? (
                <button className="icon-button delete" title="Delete this run" aria-label={`Delete the run ${r.id}`} onClick={() => remove(r)}>
                  ✕
                </button>
              ) : null}
            </li>
          ))}
        </ul>
      </section>
      <section className="current">
        {selected ? (
          <RunDetail
            key={selected}
            id={selected}
            s={s}
            tab={run === selected ? tab : undefined}
            onEnd={load}
            onRerun={(id) => s.go('run', { run: id })}
          />
        ) : null}
      </section>
    </div>
  );
}
