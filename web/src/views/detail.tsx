// The run detail of the Run and History views: live status, pipeline, report and log of one run.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { Shared } from '../app';
import { get, message, post, runPath, withQuery } from '../api';
import { follow, nothing, receive, type Received } from '../stream';
import { pipelineOf } from '../pipeline';
import { rerunAllowed, rerunFailed, rerunOne } from '../scenarios';
import { seconds, shortDigest } from '../format';
import { narrow, whenSteps } from '../logs';
import type { CaseView, ReportView, Run, RunRequest, Summary } from '../types';
import { LaneView } from './pipeline';

const badges: Record<string, string> = { queued: 'Queued', running: 'Running', passed: 'Passed', failed: 'Failed', cancelled: 'Cancelled' };
const opTitles: Record<string, string> = { test: 'Test', up: 'Up', down: 'Down' };

export function runTitle(r: Summary): string {
  const op = opTitles[r.request.kind] ?? r.request.kind;
  if (r.request.kind === 'down') return op;
  return op + (r.request.flow ? ' · ' + r.request.flow : ' · all flows');
}

const going = (status: string) => status === 'queued' || status === 'running';

type Tab = 'pipeline' | 'report' | 'log';

interface Props {
  id: string;
  s: Shared;
  tab?: string;
  onRerun: (id: string) => void;
  onEnd?: () => void;
}

export function RunDetail({ id, s, tab, onRerun, onEnd }: Props) {
  const [run, setRun] = useState<Run | null>(null);
  const [error, setError] = useState('');
  const [got, setGot] = useState<Received>(nothing);
  const [streamed, setStreamed] = useState(false);
  const [shown, setShown] = useState<Tab | null>(tab === 'pipeline' || tab === 'report' || tab === 'log' ? tab : null);
  const [cancelling, setCancelling] = useState(false);
  const [actionError, setActionError] = useState('');
  const asked = useRef(shown !== null);

  useEffect(() => {
    let live = true;
    let stop = () => {};
    get<Run>(runPath(id)).then(
      (r) => {
        if (!live) return;
        setRun(r);
        if (!asked.current) setShown(r.report ? 'report' : 'pipeline');
        const wasGoing = going(r.status);
        stop = follow(id, (f) => {
          if (!live) return;
          setStreamed(true);
          setGot((g) => receive(g, f));
          if (f.kind === 'start') setRun((old) => (old ? { ...old, ...f.data } : old));
          if (f.kind === 'end') {
            get<Run>(runPath(id)).then((r2) => {
              if (!live) return;
              setRun(r2);
              if (!asked.current && r2.report) setShown('report');
            }, () => {});
            if (wasGoing) {
              s.changed();
              onEnd?.();
            }
          }
        });
      },
      (e) => live && setError(message(e)),
    );
    return () => {
      live = false;
      stop();
    };
    // The detail follows one run; the props that change do not restart it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  const summary: Summary | null = run ? { ...run, ...(got.end ?? {}) } : null;
  const events = streamed ? got.events : (run?.events ?? []);
  const lanes = useMemo(
    () => (summary ? pipelineOf(summary.request, s.ws.flows, events, going(summary.status) ? null : summary.status) : []),
    [summary?.request, summary?.status, s.ws.flows, events],
  );

  if (error) return <p className="error">{error}</p>;
  if (!run || !summary) return <p className="muted">Loading…</p>;

  const report = run.report;
  const allowed = rerunAllowed(summary);
  const start = async (req: RunRequest) => {
    setActionError('');
    try {
      const r = await post<Summary>('api/runs', req);
      s.changed();
      onRerun(r.id);
    } catch (e) {
      setActionError(message(e));
    }
  };
  const cancel = async () => {
    setCancelling(true);
    try {
      await post(runPath(id, '/cancel'), {});
    } catch (e) {
      setCancelling(false);
      setActionError(message(e));
    }
  };
  const log = streamed ? got.log : run.log;
  const tabNow: Tab = shown ?? 'pipeline';
  const choose = (t: Tab) => {
    asked.current = true;
    setShown(t);
  };
  const finishedTest = summary.request.kind === 'test' && !going(summary.status);

  return (
    <div className="detail" data-ended={got.end ? summary.status : undefined}>
      <header className="detail-head">
        <div className="title-row">
          <h2>{runTitle(summary)}</h2>
          <span className={'status-badge ' + summary.status}>{badges[summary.status] ?? summary.status}</span>
          {going(summary.status) ? (
            <button className="button" disabled={cancelling} onClick={cancel}>
              {cancelling ? 'Cancelling…' : 'Cancel'}
            </button>
          ) : null}
          {finishedTest && summary.failed > 0 && report && allowed ? (
            <button className="button" onClick={() => start(rerunFailed(summary, report))}>Run the failed ones again</button>
          ) : null}
        </div>
        <p className="muted small meta">
          {finishedTest ? (
            <span>
              <span className="pass">{summary.passed}</span> passed · <span className={summary.failed ? 'fail' : ''}>{summary.failed}</span> failed
            </span>
          ) : null}
          <span>{seconds(summary.started, summary.ended)}s</span>
          {summary.by ? <span>by {summary.by}</span> : null}
          <span className="mono">{summary.id}</span>
        </p>
        {summary.error ? <p className="error">{summary.error}</p> : null}
        {actionError ? <p className="error">{actionError}</p> : null}
      </header>
      <div className="tabs" role="tablist">
        {(['pipeline', 'report', 'log'] as Tab[]).map((t) => (
          <button key={t} role="tab" aria-selected={tabNow === t} className={'tab' + (tabNow === t ? ' chosen' : '')} disabled={t === 'report' && !report} onClick={() => choose(t)}>
            {t === 'pipeline' ? 'Pipeline' : t === 'report' ? 'Report' : 'Log'}
          </button>
        ))}
      </div>
      <div className="tab-body" role="tabpanel">
        {tabNow === 'log' ? (
          <LogTab text={log} />
        ) : tabNow === 'report' && report ? (
          <ReportTab id={id} report={report} allowed={allowed} run={summary} onRunOne={(flow, c) => start(rerunOne(summary, flow, c.File, c.Line))} />
        ) : lanes.length === 0 ? (
          <p className="muted">This operation has no pipeline: follow it in the log.</p>
        ) : (
          <div className="pipeline">
            {lanes.map((l) => (
              <LaneView key={l.flow} lane={l} />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function LogTab({ text }: { text: string }) {
  const ref = useRef<HTMLPreElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.scrollTop = ref.current.scrollHeight;
  }, [text]);
  return (
    <pre ref={ref} className="log" tabIndex={0} aria-label="Log">
      {text || '(no output yet)'}
    </pre>
  );
}

function ReportTab({ id, report, allowed, run, onRunOne }: { id: string; report: ReportView; allowed: boolean; run: Summary; onRunOne: (flow: string, c: CaseView) => void }) {
  return (
    <div className="report">
      <div className="tiles">
        <Tile caption="Scenarios" value={report.Total} />
        <Tile caption="Passed" value={report.Passed} cls="pass" />
        <Tile caption="Failed" value={report.Failed} cls={report.Failed ? 'fail' : ''} />
        <Tile caption="Duration" value={report.Duration} />
        <a className="button" href={runPath(id, '/report.html')} target="_blank" rel="noopener">
          Open HTML report
        </a>
      </div>
      {(report.Flows ?? []).map((f) => (
        <section key={f.Name} className="report-flow">
          <h3>
            Flow {f.Name}{' '}
            <span className="muted small">
              {f.Passed} passed · {f.Failed} failed
            </span>
          </h3>
          {f.Versions && f.Versions.length ? (
            <details className="versions">
              <summary>Versions</summary>
              <table>
                <tbody>
                  {f.Versions.map((v) => (
                    <tr key={v.Service}>
                      <td>{v.Service}</td>
                      <td className="mono">{v.Image}</td>
                      <td className="mono">{shortDigest(v.Digest)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </details>
          ) : null}
          {(f.Cases ?? []).map((c) => (
            <CaseCard key={c.ID} id={id} c={c} allowed={allowed && run.request.kind === 'test'} onRunOne={() => onRunOne(f.Name, c)} />
          ))}
        </section>
      ))}
    </div>
  );
}

function Tile({ caption, value, cls }: { caption: string; value: number | string; cls?: string }) {
  return (
    <div className="tile">
      <div className="caption">{caption}</div>
      <div className={'number ' + (cls ?? '')}>{value}</div>
    </div>
  );
}

function CaseCard({ id, c, allowed, onRunOne }: { id: string; c: CaseView; allowed: boolean; onRunOne: () => void }) {
  const [copied, setCopied] = useState(false);
  const [bugError, setBugError] = useState('');
  const card = useRef<HTMLDetailsElement>(null);
  const copy = async () => {
    setBugError('');
    try {
      const r = await get<{ markdown: string }>(withQuery(runPath(id, '/bug'), { scenario: `${c.File}::${c.Name}` }));
      await navigator.clipboard.writeText(r.markdown);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch (e) {
      setBugError(message(e));
    }
  };
  // Links of the diagram open and scroll to their event.
  const onDiagram = (e: React.MouseEvent) => {
    const a = (e.target as Element).closest('a');
    if (!a) return;
    const href = a.getAttribute('href') ?? a.getAttribute('xlink:href') ?? '';
    if (!href.startsWith('#')) return;
    e.preventDefault();
    const target = card.current?.querySelector<HTMLDetailsElement>(`[data-event="${CSS.escape(href.slice(1))}"]`);
    if (target) {
      target.open = true;
      target.scrollIntoView({ block: 'center', behavior: 'smooth' });
    }
  };
  const seen = (c.Events ?? []).filter((e) => e.Topic).slice(-5);
  return (
    <details ref={card} className={'case ' + (c.OK ? 'ok' : 'failed')} open={!c.OK}>
      <summary>
        <span className={'chip ' + (c.OK ? 'pass' : 'fail')}>{c.OK ? 'Passed' : 'Failed'}</span>
        <span className="name">{c.Name}</span>
        <span className="muted small mono">
          {c.File}:{c.Line} · {c.Duration}
        </span>
      </summary>
      <div className="body">
        <div className="actions">
          {allowed ? (
            <button className="button small" onClick={onRunOne}>Run only this one</button>
          ) : null}
          {!c.OK ? (
            <button className="button small" onClick={copy}>{copied ? 'Copied' : 'Copy as a bug report'}</button>
          ) : null}
          {bugError ? <span className="error">{bugError}</span> : null}
        </div>
        {(c.Failures ?? []).length ? (
          <ul className="failures">
            {c.Failures!.map((f, i) => (
              <li key={i}>{f}</li>
            ))}
          </ul>
        ) : null}
        {(c.Notes ?? []).map((n, i) => (
          <p key={i} className="muted">{n}</p>
        ))}
        {(c.Steps ?? []).length ? (
          <div className="steps mono">
            {c.Steps!.map((st) => (
              <div key={st.Line} className={'step role-' + st.Role}>
                <span className="line">{st.Line}</span>
                <span className={'mark ' + (st.Skipped ? 'skip' : st.OK ? 'pass' : 'fail')} aria-label={st.Skipped ? 'skipped' : st.OK ? 'passed' : 'failed'}>
                  {st.Skipped ? '○' : st.OK ? '✓' : '✕'}
                </span>
                <div>
                  <span className="text">{st.Text}</span>
                  {!st.OK && st.Msg ? <div className="msg">{st.Msg}</div> : null}
                  {st.Seen ? (
                    <details>
                      <summary>{st.OK ? 'what it got' : 'the last answer'}</summary>
                      <pre>{st.Seen}</pre>
                    </details>
                  ) : null}
                </div>
              </div>
            ))}
          </div>
        ) : null}
        {!c.OK && seen.length ? (
          <div className="seen">
            <h4>The last messages that were seen</h4>
            <ul className="mono small">
              {seen.map((e) => (
                <li key={e.ID}>
                  {e.From} → {e.Topic} {e.Where ? <span className="muted">{e.Where}</span> : null} <span className={e.Verdict}>{e.Verdict}</span> {e.Error || e.Request}
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        <div className="legend">
          <span className="trigger">━ trigger</span>
          <span className="verified">━ verified</span>
          <span className="forbidden">━ forbidden</span>
          <span className="unverified">━ happened, nobody checked</span>
        </div>
        {/* The diagram is SVG made and escaped by the program. */}
        <div className="diagram" onClick={onDiagram} dangerouslySetInnerHTML={{ __html: c.Diagram }} />
        {(c.Events ?? []).map((e) => (
          <details key={e.ID} className="event" data-event={e.ID}>
            <summary className="mono">
              <span className={e.Verdict}>
                {e.N}. {e.Title}
              </span>
              {e.Verdict ? <span className="muted"> · {e.Verdict}</span> : null}
              {e.Lines ? <span className="muted"> · line {e.Lines}</span> : null}
              {e.Status ? ` → ${e.Status}${e.Stubbed ? ' (mock)' : ''}` : ''}
            </summary>
            {e.Where ? <div className="muted mono small">{e.Where}</div> : null}
            {e.Error ? <pre className="error">{e.Error}</pre> : null}
            {e.Request ? (
              <>
                <div className="caption">Sent</div>
                <pre>{e.Request}</pre>
              </>
            ) : null}
            {e.Response ? (
              <>
                <div className="caption">Response</div>
                <pre>{e.Response}</pre>
              </>
            ) : null}
          </details>
        ))}
        {(c.Logs ?? []).map((l) => (
          <ServiceLogView key={l.Service} c={c} service={l.Service} text={l.Text} />
        ))}
      </div>
    </details>
  );
}

function ServiceLogView({ c, service, text }: { c: CaseView; service: string; text: string }) {
  const whens = whenSteps(c.Steps);
  const [part, setPart] = useState(-1);
  const shown = part < 0 ? text : narrow(text, whens, part);
  return (
    <details className="service-log">
      <summary>Log of {service} while it ran</summary>
      {whens.length > 1 ? (
        <div className="narrow">
          <span className="muted">Logs of</span>
          <button className={'chip' + (part < 0 ? ' on' : '')} aria-pressed={part < 0} onClick={() => setPart(-1)}>
            everything
          </button>
          {whens.map((w, i) => (
            <button key={w.Line} className={'chip' + (part === i ? ' on' : '')} aria-pressed={part === i} onClick={() => setPart(i)}>
              the When of line {w.Line}
            </button>
          ))}
        </div>
      ) : null}
      <pre>{shown || '(nothing in this stage)'}</pre>
    </details>
  );
}
