// The Run view: the form that starts a test, an up or a down, and the current run beside it.
import { useState } from 'react';
import type { Shared } from '../app';
import { get, message, post, withQuery } from '../api';
import { buildRequest, buttonLabel, confirmText, describe, disabled, emptyForm, operationTitles, withTag, type Form, type Operation } from '../runform';
import type { Summary } from '../types';
import { RunDetail } from './detail';

interface Props {
  s: Shared;
  run?: string;
  setRun: (id: string) => void;
  tab?: string;
}

export function RunView({ s, run, setRun, tab }: Props) {
  const { ws, info, team, cluster } = s;
  const [f, setF] = useState<Form>(emptyForm);
  const [error, setError] = useState('');
  const [picker, setPicker] = useState({ service: '', looking: false, tags: [] as string[], problem: '', asked: false });
  const set = (p: Partial<Form>) => setF((old) => ({ ...old, ...p }));
  const builds = info?.builds !== false;
  const op = f.op;
  const deploys = op === 'test' || op === 'up';

  const submit = async () => {
    setError('');
    if (op === 'down' && !window.confirm(confirmText(team, ws.cluster))) return;
    try {
      const r = await post<Summary>('api/runs', buildRequest(f));
      setRun(r.id);
      s.changed();
    } catch (e) {
      setError(message(e));
    }
  };

  const pick = async (service: string) => {
    setPicker({ service, looking: !!service, tags: [], problem: '', asked: false });
    if (!service) return;
    try {
      const r = await get<{ tags: string[] | null; problem: string }>(withQuery('api/tags', { service }));
      setPicker({ service, looking: false, tags: r.tags ?? [], problem: r.problem, asked: true });
    } catch (e) {
      setPicker({ service, looking: false, tags: [], problem: message(e), asked: true });
    }
  };

  return (
    <div className="view run-view">
      <form
        className="run-form"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <h1>Run</h1>
        <p className="muted">{describe(op, team)}</p>
        <div className="ops" role="radiogroup" aria-label="Operation">
          {(['test', 'up', 'down'] as Operation[]).map((o) => (
            <button type="button" key={o} role="radio" aria-checked={op === o} className={'op' + (op === o ? ' chosen' : '')} onClick={() => set({ op: o })}>
              {operationTitles[o]}
            </button>
          ))}
        </div>
        {deploys ? (
          <>
            <label className="field">
              <span>Flow</span>
              <select value={f.flow} onChange={(e) => set({ flow: e.target.value })}>
                {op === 'test' ? <option value="">All flows</option> : <option value="" disabled>Choose a flow…</option>}
                {ws.flows.map((fl) => (
                  <option key={fl.name} value={fl.name}>
                    {fl.name}
                    {fl.errors > 0 ? ` (${fl.errors} error)` : ''}
                  </option>
                ))}
              </select>
            </label>
            {builds ? (
              <fieldset className="field">
                <legend>Build locally</legend>
                <div className="chips">
                  {ws.services.map((svc) => {
                    const on = f.local.includes(svc.name);
                    return (
                      <button type="button" key={svc.name} className={'chip' + (on ? ' on' : '')} aria-pressed={on} onClick={() => set({ local: on ? f.local.filter((x) => x !== svc.name) : [...f.local, svc.name] })}>
                        {svc.name}
                      </button>
                    );
                  })}
                </div>
                <span className="hint">The others use their published images.</span>
              </fieldset>
            ) : null}
            <label className="field">
              <span>Image tag</span>
              <input value={f.tags} onChange={(e) => set({ tags: e.target.value })} placeholder="payments=1.4.2" />
            </label>
            {!team ? (
              <div className="field picker">
                <select aria-label="List the versions of…" value={picker.service} onChange={(e) => pick(e.target.value)}>
                  <option value="">List the versions of…</option>
                  {ws.services
                    .filter((x) => x.image)
                    .map((x) => (
                      <option key={x.name} value={x.name}>
                        {x.name}
                      </option>
                    ))}
                </select>
                {picker.service ? (
                  <select aria-label="Version" value="" disabled={picker.looking || picker.tags.length === 0} onChange={(e) => e.target.value && set({ tags: withTag(f.tags, picker.service, e.target.value) })}>
                    <option value="">{picker.looking ? 'Looking…' : picker.tags.length ? 'Choose a version…' : 'None found'}</option>
                    {picker.tags.map((t) => (
                      <option key={t} value={t}>
                        {t}
                      </option>
                    ))}
                  </select>
                ) : null}
                {picker.problem ? <span className="hint warning">{picker.problem}</span> : null}
              </div>
            ) : null}
            <label className="field">
              <span>Git refs</span>
              <input value={f.refs} onChange={(e) => set({ refs: e.target.value })} placeholder="payments=feature-x" />
            </label>
            <Check label="Reuse local builds" value={f.skipBuild} set={(v) => set({ skipBuild: v })} />
            {op === 'test' && f.flow === '' && ws.flows.length > 1 ? <Check label="One environment for all flows" value={f.together} set={(v) => set({ together: v })} /> : null}
            {op === 'test' ? (
              <>
                <Check label="Only what failed the last time" value={f.failed} set={(v) => set({ failed: v })} />
                <Check label="Run against what is already deployed" value={f.skipDeploy} set={(v) => set({ skipDeploy: v })} />
                <Check label="Reset state before every scenario" value={f.reset} set={(v) => set({ reset: v })} />
              </>
            ) : null}
          </>
        ) : null}
        <button type="submit" className={'button primary' + (op === 'down' ? ' danger' : '')} disabled={disabled(f)}>
          {buttonLabel(op, team, cluster)}
        </button>
        {error ? <p className="error">{error}</p> : null}
      </form>
      <section className="current">
        {run ? (
          <RunDetail key={run} id={run} s={s} tab={tab} onRerun={(id) => setRun(id)} />
        ) : (
          <div className="empty-run">
            <img src="./icon.png" alt="" width="96" height="96" />
            <h2>Nothing running yet</h2>
            <p className="muted">
              Each stage lights up as it starts,
              <br />
              and every Then line turns green once verified.
            </p>
          </div>
        )}
      </section>
    </div>
  );
}

function Check({ label, value, set }: { label: string; value: boolean; set: (v: boolean) => void }) {
  return (
    <label className="check">
      <input type="checkbox" checked={value} onChange={(e) => set(e.target.checked)} /> {label}
    </label>
  );
}
