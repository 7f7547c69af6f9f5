// The Map view: the workspace drawn as a graph, a flow's plan over it, and a side panel.
import { useEffect, useMemo, useState } from 'react';
import { Background, Controls, Handle, MiniMap, Position, ReactFlow, type Edge, type Node, type NodeProps, type ReactFlowInstance } from '@xyflow/react';
import type { Shared } from '../app';
import { get, message } from '../api';
import { planOf } from '../plan';
import { buildGraph, type GNode } from '../graph';
import { infraColour, infraLabel, modeKind, modeLabel } from '../labels';
import type { Address, PlanView, ServiceView, WorkspaceMap } from '../types';

interface Props {
  s: Shared;
  flow: string;
  setFlow: (f: string) => void;
  service: string;
  setService: (s: string) => void;
}

type Data = { g: GNode; mode?: string; svc?: ServiceView; entry?: boolean; selected?: boolean };

function ServiceNode({ data }: NodeProps<Node<Data>>) {
  const { g, svc, mode, entry } = data;
  const kind = mode === undefined && data.g.leftOut === undefined ? '' : modeKind(mode);
  return (
    <div className={`node service ${kind.replace(' ', '-')}${data.selected ? ' selected' : ''}`} style={{ width: g.width, height: g.height }}>
      <Handle type="target" position={Position.Left} isConnectable={false} />
      <div className="row">
        <strong className="name">{g.label}</strong>
        {entry ? <span className="badge">entry</span> : null}
        {svc?.git ? <span className="git" title={svc.source}>git</span> : null}
      </div>
      <div className="row small muted">
        {mode !== undefined || kind === 'left out' ? <span className={'mode ' + kind.replace(' ', '-')}>{modeLabel(mode)}</span> : null}
        <span>{svc?.build}</span>
        <span>{svc && svc.port > 0 ? `:${svc.port}` : 'worker'}</span>
      </div>
      <Handle type="source" position={Position.Right} isConnectable={false} />
    </div>
  );
}

function AddressNode({ data }: NodeProps<Node<Data>>) {
  const { g } = data;
  return (
    <div className={'node address' + (g.leftOut ? ' left-out' : '')} style={{ width: g.width, height: g.height, borderColor: infraColour(g.broker!), color: infraColour(g.broker!) }}>
      <Handle type="target" position={Position.Left} isConnectable={false} />
      <span className="kind">{g.kind}</span> {g.label}
      <Handle type="source" position={Position.Right} isConnectable={false} />
    </div>
  );
}

function InfraNode({ data }: NodeProps<Node<Data>>) {
  const { g } = data;
  return (
    <div className={'node infra' + (g.leftOut ? ' left-out' : '')} style={{ width: g.width, height: g.height, borderColor: infraColour(g.kind!) }}>
      <Handle type="target" position={Position.Left} isConnectable={false} />
      {g.label}
    </div>
  );
}

const nodeTypes = { service: ServiceNode, address: AddressNode, infra: InfraNode };

// The least zoom at which the nodes' texts can still be read.
const readableZoom = 0.7;

// Fits the whole graph into the view; a graph too wide for that is shown from its left end at a
// readable zoom, the rest a pan away (the overview map shows where).
async function readable(rf: ReactFlowInstance<Node<Data>>, nodes: GNode[]) {
  await rf.fitView({ padding: 0.08 });
  if (rf.getZoom() >= readableZoom || nodes.length === 0) return;
  const top = Math.min(...nodes.map((n) => n.y));
  const bottom = Math.max(...nodes.map((n) => n.y + n.height));
  const left = Math.min(...nodes.map((n) => n.x));
  const box = document.querySelector('.graph')?.getBoundingClientRect();
  const h = box?.height ?? 600;
  rf.setViewport({ x: 24 - left * readableZoom, y: h / 2 - ((top + bottom) / 2) * readableZoom, zoom: readableZoom });
}

function miniColour(n: Node<Data>): string {
  const g = n.data.g;
  if (g.type === 'service') return g.leftOut ? '#2a3358' : '#6c8cff';
  return infraColour(g.type === 'address' ? g.broker! : g.kind!);
}

export function MapView({ s, flow, setFlow, service, setService }: Props) {
  const { ws } = s;
  const [plan, setPlan] = useState<PlanView | null>(null);
  const [planError, setPlanError] = useState('');
  const chosen = ws.flows.find((f) => f.name === flow);

  useEffect(() => {
    setPlan(null);
    setPlanError('');
    if (!chosen) return;
    let live = true;
    planOf(chosen, ws.services, (path) => get<PlanView>(path)).then(
      (p) => live && setPlan(p),
      (e) => live && setPlanError(message(e)),
    );
    return () => {
      live = false;
    };
  }, [chosen, ws]);

  const graph = useMemo(() => buildGraph(ws, plan), [ws, plan]);
  const nodes: Node<Data>[] = graph.nodes.map((g) => {
    const svc = g.type === 'service' ? ws.services.find((x) => x.name === g.service) : undefined;
    const mode = plan && g.type === 'service' ? plan.services?.[g.service!] : undefined;
    return {
      id: g.id,
      type: g.type,
      position: { x: g.x, y: g.y },
      data: {
        g: plan && g.type === 'service' ? { ...g, leftOut: mode === undefined } : g,
        svc,
        mode,
        entry: !!chosen && chosen.entrypoint === g.service && g.type === 'service',
        selected: g.type === 'service' && g.service === service,
      },
      connectable: false,
      width: g.width,
      height: g.height,
    };
  });
  const edges: Edge[] = graph.edges.map((e) => ({
    id: e.id,
    source: e.source,
    target: e.target,
    label: e.label,
    animated: e.animated,
    className: `edge ${e.kind}${e.dimmed ? ' dimmed' : ''}`,
    style: e.kind === 'message' ? { strokeDasharray: '6 4' } : e.kind === 'infra' ? { strokeDasharray: '2 4' } : undefined,
  }));

  const services = ws.services.length;
  return (
    <div className="view map-view">
      <header className="view-header">
        <div>
          <h1>Map</h1>
          <p className="muted">
            {services} services · {ws.flows.length} flows · click a service for details
          </p>
        </div>
        <label className="select">
          <span className="sr-only">Show</span>
          <select value={flow} onChange={(e) => (setFlow(e.target.value), setService(''))}>
            <option value="">Whole architecture</option>
            {ws.flows.map((f) => (
              <option key={f.name} value={f.name}>
                Plan of flow “{f.name}”
              </option>
            ))}
          </select>
        </label>
      </header>
      {planError ? <p className="error">{planError}</p> : null}
      {chosen ? (
        <div className="legend">
          <span className="real">real</span>
          <span className="mock">mock</span>
          <span className="left-out">left out</span>
        </div>
      ) : null}
      <div className="map-body">
        <div
          className="graph"
          aria-label="Workspace map"
          onKeyDown={(e) => {
            // A focused service node opens its details with Enter or Space, as a click does.
            if (e.key !== 'Enter' && e.key !== ' ') return;
            const id = (e.target as HTMLElement).closest('.react-flow__node')?.getAttribute('data-id') ?? '';
            if (!id.startsWith('svc:')) return;
            e.preventDefault();
            setService(id.slice(4));
          }}
        >
          <ReactFlow
            nodes={nodes}
            edges={edges}
            nodeTypes={nodeTypes}
            onInit={(rf) => readable(rf, graph.nodes)}
            key={flow}
            minZoom={0.2}
            nodesConnectable={false}
            nodesDraggable={false}
            onNodeClick={(_, n) => n.type === 'service' && setService((n.data as Data).g.service!)}
            onPaneClick={() => setService('')}
            proOptions={{ hideAttribution: true }}
            colorMode="dark"
          >
            <Background gap={24} />
            <MiniMap pannable zoomable nodeColor={(n) => miniColour(n as Node<Data>)} maskColor="#070b1dcc" />
            <Controls showInteractive={false} />
          </ReactFlow>
        </div>
        <aside className="panel">
          <Panel ws={ws} service={service} flow={chosen?.name ?? ''} plan={plan} setService={setService} />
        </aside>
      </div>
    </div>
  );
}

const list = (xs: string[]) => (xs.length ? xs.join(', ') : '—');
const addrs = (xs: Address[]) => list(xs.map((a) => `${a.name} (${infraLabel(a.broker)})`));

function Panel({ ws, service, flow, plan, setService }: { ws: WorkspaceMap; service: string; flow: string; plan: PlanView | null; setService: (s: string) => void }) {
  const svc = ws.services.find((x) => x.name === service);
  if (svc) {
    const rows: [string, string][] = [['Source', svc.source]];
    if (svc.image) rows.push(['Image', `${svc.image}:${svc.tag}`]);
    rows.push(
      ['Build', svc.build || '—'],
      ['Port', svc.port === 0 ? 'none (worker)' : String(svc.port)],
      ['HTTP contract', svc.openapi || '—'],
      ['Calls', list(svc.calls)],
      ['Publishes', addrs(svc.publishes)],
      ['Reads', addrs(svc.consumes)],
      ['Infra', list(svc.infra.map(infraLabel))],
    );
    if (svc.port > 0) rows.push(['Mockable', svc.mockable ? 'yes' : 'no (no contract)']);
    return (
      <div>
        <div className="caption">Service</div>
        <h2>{svc.name}</h2>
        <dl className="rows">
          {rows.map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
        <button className="link" onClick={() => setService('')}>Back</button>
      </div>
    );
  }
  const f = ws.flows.find((x) => x.name === flow);
  if (f) {
    return (
      <div>
        <div className="caption">Flow</div>
        <h2>{f.name}</h2>
        {f.errors > 0 ? <p className="error">{f.errors} error(s) in the scenarios</p> : null}
        {(plan?.warnings ?? []).map((w) => (
          <p key={w} className="warning">{w}</p>
        ))}
        {f.files.map((file) => (
          <div key={file.path} className="file">
            <div className="mono small">{file.path}</div>
            <ul>
              {file.scenarios.map((sc) => (
                <li key={sc.name + sc.line}>
                  {sc.name} <span className="muted">· {sc.steps.length} lines</span>
                </li>
              ))}
            </ul>
          </div>
        ))}
      </div>
    );
  }
  const errs = ws.diagnostics.filter((d) => !d.warning);
  return (
    <div>
      <div className="caption">Workspace</div>
      <h2>{ws.name}</h2>
      {ws.errors.length ? (
        <>
          <h3>Workspace errors</h3>
          <ul className="error">
            {ws.errors.map((e) => (
              <li key={e}>{e}</li>
            ))}
          </ul>
        </>
      ) : null}
      <h3>Scenario check</h3>
      {errs.length === 0 ? (
        <p>
          <span className="pass">passing</span> <span className="muted">every scenario matches its contracts</span>
        </p>
      ) : (
        <p className="error">{errs.length} error(s)</p>
      )}
      <ul className="diagnostics">
        {ws.diagnostics.map((d, i) => (
          <li key={i} className={d.warning ? 'warning' : 'error'}>
            <span className="mono">
              {d.file}:{d.line}
            </span>{' '}
            {d.msg}
          </li>
        ))}
      </ul>
    </div>
  );
}

