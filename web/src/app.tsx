// The frame of the app: the sidebar with its navigation, cluster block and footer, the search
// dialog, and the view of the page address.
import { useCallback, useEffect, useRef, useState } from 'react';
import { get, message } from './api';
import { hashOf, parseHash, type Address } from './hash';
import { candidates, matches, viewTitles, views, type Candidate, type ViewName } from './search';
import type { ClusterState, Info, WorkspaceMap } from './types';
import { MapView } from './views/map';
import { ScenariosView } from './views/scenarios';
import { RunView } from './views/run';
import { HistoryView } from './views/history';
import { InsightsView } from './views/insights';
import { ClusterView } from './views/cluster';
import { Icon } from './views/icons';

export interface Shared {
  ws: WorkspaceMap;
  info: Info | null;
  cluster: ClusterState | null;
  version: number;
  team: boolean;
  // A run was started or has ended: refresh the cluster state and the version counter.
  changed: () => void;
  go: (view: ViewName, opts?: { run?: string; flow?: string; scenario?: string; service?: string }) => void;
}

export function App() {
  const [addr, setAddr] = useState<Address>(() => parseHash(location.hash));
  const [ws, setWs] = useState<WorkspaceMap | null>(null);
  const [wsError, setWsError] = useState('');
  const [info, setInfo] = useState<Info | null>(null);
  const [cluster, setCluster] = useState<ClusterState | null>(null);
  const [version, setVersion] = useState(0);
  const [searching, setSearching] = useState(false);
  const [runOfRun, setRunOfRun] = useState<string | undefined>(addr.view === 'run' ? addr.run : undefined);
  const [runOfHistory, setRunOfHistory] = useState<string | undefined>(addr.view === 'history' ? addr.run : undefined);
  const [mapFlow, setMapFlow] = useState<string>(addr.flow ?? '');
  const [mapService, setMapService] = useState<string>('');
  const [focus, setFocus] = useState<string>('');
  const [tab, setTab] = useState<string | undefined>(addr.tab);

  const loadWorkspace = useCallback(() => {
    setWs(null);
    setWsError('');
    get<WorkspaceMap>('api/workspace').then(setWs, (e) => setWsError(message(e)));
  }, []);
  const loadCluster = useCallback(() => {
    get<ClusterState>('api/cluster').then(setCluster, () => {
      // A failed poll keeps the last state.
    });
  }, []);

  useEffect(() => {
    loadWorkspace();
    loadCluster();
    get<Info>('api/info').then(setInfo, () => {});
    const t = setInterval(loadCluster, 4000);
    return () => clearInterval(t);
  }, [loadWorkspace, loadCluster]);

  useEffect(() => {
    // A pasted address with a query selects what it names, as at start.
    const on = () => {
      const a = parseHash(location.hash);
      if (a.run && a.view === 'run') setRunOfRun(a.run);
      if (a.run && a.view === 'history') setRunOfHistory(a.run);
      if (a.flow) setMapFlow(a.flow);
      if (a.tab) setTab(a.tab);
      setAddr(a);
    };
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);

  const go: Shared['go'] = useCallback((view, opts = {}) => {
    if (view === 'run' && opts.run !== undefined) setRunOfRun(opts.run);
    if (view === 'history' && opts.run !== undefined) setRunOfHistory(opts.run);
    if (view === 'map') {
      if (opts.flow !== undefined) setMapFlow(opts.flow);
      setMapService(opts.service ?? '');
    }
    if (view === 'scenarios') setFocus(opts.scenario ?? '');
    setAddr({ view });
    if (location.hash !== hashOf(view)) history.pushState(null, '', hashOf(view));
  }, []);

  const changed = useCallback(() => {
    setVersion((v) => v + 1);
    loadCluster();
  }, [loadCluster]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        if (!ws) return;
        e.preventDefault();
        setSearching((s) => !s);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [ws]);

  const team = info?.user !== undefined;
  const shared: Shared | null = ws ? { ws, info, cluster, version, team, changed, go } : null;

  const pick = (c: Candidate) => {
    setSearching(false);
    const t = c.target;
    if (t.view === 'page') go(t.page);
    else if (t.view === 'flow') go('map', { flow: t.flow });
    else if (t.view === 'service') go('map', { service: t.service });
    else go('scenarios', { scenario: t.ref });
  };

  return (
    <div className="frame">
      <aside className="sidebar">
        <a className="logo" href={hashOf('map')} onClick={(e) => (e.preventDefault(), go('map'))}>
          <img src="./logo-nav.png" alt="Morlisk" width="140" height="32" />
        </a>
        <div className="workspace">
          <div className="caption">Workspace</div>
          <div className="ws-name" title={info?.workspace}>{ws?.name ?? '…'}</div>
        </div>
        <nav aria-label="Views">
          {views.map((v) => (
            <a
              key={v}
              href={hashOf(v)}
              className={'nav' + (addr.view === v ? ' current' : '')}
              aria-current={addr.view === v ? 'page' : undefined}
              onClick={(e) => (e.preventDefault(), go(v))}
            >
              <Icon name={v} />
              <span>{viewTitles[v]}</span>
              {v === 'run' && cluster?.busy ? <span className="running-mark" title="A run is going on" /> : null}
            </a>
          ))}
          <button className="nav search-button" onClick={() => ws && setSearching(true)} disabled={!ws}>
            <Icon name="search" />
            <span>Search</span>
            <kbd>Ctrl K</kbd>
          </button>
        </nav>
        <ClusterBlock cluster={cluster} onBusy={(id) => go('run', { run: id })} />
        {team ? (
          <a className="teams" href="../../">
            {info?.user} · all teams
          </a>
        ) : null}
        <footer>
          <span>v{info?.version ?? ''}</span>
          <button className="icon-button" title="Reload the workspace and its scenarios" aria-label="Reload the workspace and its scenarios" onClick={loadWorkspace}>
            <Icon name="reload" />
          </button>
        </footer>
      </aside>
      <main className="main">
        {wsError ? (
          <div className="centre">
            <p className="error">{wsError}</p>
            <button className="button" onClick={loadWorkspace}>Try again</button>
          </div>
        ) : !shared ? (
          <div className="centre muted">Loading the workspace…</div>
        ) : addr.view === 'map' ? (
          <MapView s={shared} flow={mapFlow} setFlow={setMapFlow} service={mapService} setService={setMapService} />
        ) : addr.view === 'scenarios' ? (
          <ScenariosView s={shared} focus={focus} />
        ) : addr.view === 'run' ? (
          <RunView s={shared} run={runOfRun} setRun={setRunOfRun} tab={tab} />
        ) : addr.view === 'history' ? (
          <HistoryView s={shared} run={runOfHistory} setRun={setRunOfHistory} tab={tab} />
        ) : addr.view === 'insights' ? (
          <InsightsView s={shared} />
        ) : (
          <ClusterView s={shared} />
        )}
      </main>
      {searching && ws ? <Search all={candidates(ws)} onPick={pick} onClose={() => setSearching(false)} /> : null}
    </div>
  );
}

function ClusterBlock({ cluster, onBusy }: { cluster: ClusterState | null; onBusy: (id: string) => void }) {
  let body;
  if (!cluster) body = <div className="muted">…</div>;
  else if (cluster.problems && cluster.problems.length > 0) {
    body = (
      <div className="problem" title={cluster.problems.join('\n')}>
        <span className="mark fail" aria-hidden>✕</span> {cluster.problems[0]}
      </div>
    );
  } else if (cluster.exists) {
    body = (
      <>
        <div>kind-{cluster.name}</div>
        <div className="muted">{cluster.activeFlow ? `flow ${cluster.activeFlow} deployed` : 'no flow deployed'}</div>
      </>
    );
  } else body = <div className="muted">not created yet</div>;
  return (
    <section className="cluster-block" aria-label="Cluster">
      <div className="caption">Cluster</div>
      {body}
      {cluster?.busy ? (
        <button className="button busy" onClick={() => onBusy(cluster.busy!)}>
          Run in progress{cluster.queued ? ` · ${cluster.queued} waiting` : ''}
        </button>
      ) : null}
    </section>
  );
}

function Search({ all, onPick, onClose }: { all: Candidate[]; onPick: (c: Candidate) => void; onClose: () => void }) {
  const [text, setText] = useState('');
  const [choice, setChoice] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const found = matches(all, text);
  useEffect(() => input.current?.focus(), []);
  useEffect(() => setChoice(0), [text]);
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setChoice((c) => Math.min(c + 1, found.length - 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setChoice((c) => Math.max(c - 1, 0));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (found[choice]) onPick(found[choice]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  };
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="search" role="dialog" aria-modal="true" aria-label="Search">
        <input
          ref={input}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          placeholder="Scenario, flow, service or page"
          aria-label="Scenario, flow, service or page"
          role="combobox"
          aria-expanded="true"
          aria-controls="search-results"
          aria-activedescendant={found[choice] ? `cand-${choice}` : undefined}
        />
        <ul id="search-results" role="listbox">
          {found.length === 0 ? <li className="muted empty">Nothing has this name.</li> : null}
          {found.map((c, i) => (
            <li
              key={c.kind + c.name + c.note + i}
              id={`cand-${i}`}
              role="option"
              aria-selected={i === choice}
              className={i === choice ? 'chosen' : ''}
              onMouseEnter={() => setChoice(i)}
              onClick={() => onPick(c)}
            >
              <span className="kind">{c.kind}</span>
              <span className="name">{c.name}</span>
              {c.note ? <span className="muted note">{c.note}</span> : null}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
