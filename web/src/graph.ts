// The workspace map as a graph: nodes for services, message addresses and infrastructure, edges
// for calls, messages and infrastructure, laid out in layers from left to right.
import dagre from '@dagrejs/dagre';
import type { PlanView, WorkspaceMap } from './types';
import { addressKind, infraLabel } from './labels';

export interface GNode {
  id: string;
  type: 'service' | 'address' | 'infra';
  width: number;
  height: number;
  label: string;
  broker?: string;
  kind?: string;
  service?: string;
  leftOut?: boolean;
  x: number;
  y: number;
}

export interface GEdge {
  id: string;
  source: string;
  target: string;
  label?: string;
  kind: 'http' | 'message' | 'infra';
  animated: boolean;
  dimmed: boolean;
}

export const addrId = (broker: string, name: string) => `addr:${broker}:${name}`;
export const infraId = (service: string, kind: string) => `infra:${service}:${kind}`;

export function addressWidth(kind: string, name: string): number {
  return 70 + 7 * (kind.length + name.length);
}

export function buildGraph(ws: WorkspaceMap, plan: PlanView | null): { nodes: GNode[]; edges: GEdge[] } {
  const nodes = new Map<string, GNode>();
  const edges: GEdge[] = [];
  const inPlan = (s: string) => !plan || (plan.services ?? {})[s] !== undefined;
  // Services with a port first.
  const services = [...ws.services].sort((a, b) => Number(b.port > 0) - Number(a.port > 0));
  for (const s of services) {
    nodes.set('svc:' + s.name, { id: 'svc:' + s.name, type: 'service', width: 190, height: 58, label: s.name, service: s.name, x: 0, y: 0 });
  }
  const addrUsed = new Map<string, boolean>();
  const addAddress = (broker: string, name: string, user: string) => {
    const id = addrId(broker, name);
    if (!nodes.has(id)) {
      const kind = addressKind(broker, name);
      nodes.set(id, { id, type: 'address', width: addressWidth(kind, name), height: 30, label: name, broker, kind, x: 0, y: 0 });
    }
    addrUsed.set(id, (addrUsed.get(id) ?? false) || inPlan(user));
    return id;
  };
  for (const s of services) {
    const sid = 'svc:' + s.name;
    const dim = !!plan && !inPlan(s.name);
    for (const c of s.calls) {
      if (!nodes.has('svc:' + c)) continue;
      edges.push({ id: `call:${s.name}:${c}`, source: sid, target: 'svc:' + c, label: 'HTTP', kind: 'http', animated: !!plan && inPlan(s.name) && inPlan(c), dimmed: dim || (!!plan && !inPlan(c)) });
    }
    for (const p of s.publishes) {
      const id = addAddress(p.broker, p.name, s.name);
      edges.push({ id: `pub:${s.name}:${id}`, source: sid, target: id, kind: 'message', animated: false, dimmed: dim });
    }
    for (const c of s.consumes) {
      const id = addAddress(c.broker, c.name, s.name);
      edges.push({ id: `con:${id}:${s.name}`, source: id, target: sid, kind: 'message', animated: false, dimmed: dim });
      for (const f of c.feeds) {
        const fid = addAddress(f.broker, f.name, s.name);
        if (fid !== id) edges.push({ id: `feed:${fid}:${id}`, source: fid, target: id, kind: 'message', animated: false, dimmed: dim });
      }
    }
    const brokers = new Set([...s.publishes.map((p) => p.broker), ...s.consumes.map((c) => c.broker)]);
    for (const kind of s.infra) {
      if (brokers.has(kind)) continue;
      const id = infraId(s.name, kind);
      const leftOut = !!plan && !(plan.infra ?? []).includes(kind);
      nodes.set(id, { id, type: 'infra', width: 130, height: 38, label: infraLabel(kind), kind, service: s.name, leftOut, x: 0, y: 0 });
      edges.push({ id: `infra:${s.name}:${kind}`, source: sid, target: id, kind: 'infra', animated: false, dimmed: dim });
    }
  }
  if (plan) for (const [id, used] of addrUsed) nodes.get(id)!.leftOut = !used;
  layout([...nodes.values()], edges);
  return { nodes: [...nodes.values()], edges };
}

function layout(nodes: GNode[], edges: GEdge[]) {
  const g = new dagre.graphlib.Graph();
  g.setGraph({ rankdir: 'LR', nodesep: 30, ranksep: 96 });
  g.setDefaultEdgeLabel(() => ({}));
  for (const n of nodes) g.setNode(n.id, { width: n.width, height: n.height });
  for (const e of edges) g.setEdge(e.source, e.target);
  dagre.layout(g);
  for (const n of nodes) {
    const p = g.node(n.id);
    n.x = p.x - n.width / 2;
    n.y = p.y - n.height / 2;
  }
}
