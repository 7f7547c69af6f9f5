// A run's pipeline: per flow a lane of six stage boxes and the flow's scenarios with their steps.
import { useEffect, useRef, useState } from 'react';
import { Handle, Position, ReactFlow, type Edge, type Node, type NodeProps } from '@xyflow/react';
import { laneTitle, stages, type Lane, type ScenarioBox, type State } from '../pipeline';
import { stepParts } from '../labels';

const gap = 138;
const stageW = 118;
const stageH = 52;
const scenarioX = stages.length * gap + 40;
const scenarioW = 300;
const contentW = scenarioX + scenarioW + 8;
// A lane narrower than its content is drawn smaller, down to this zoom, then scrolls.
const leastZoom = 0.55;
const stepH = 20;

type StageData = { title: string; state: State; msg: string };
type ScenarioData = { box: ScenarioBox };

const cls = (s: State) => 'state-' + s.toLowerCase();

function StageNode({ data }: NodeProps<Node<StageData>>) {
  return (
    <div className={'pnode stage ' + cls(data.state)} style={{ width: stageW, height: stageH }} title={data.msg || undefined}>
      <Handle type="target" position={Position.Left} isConnectable={false} />
      <div className="title">{data.title}</div>
      <div className="state">{data.state}</div>
      <Handle type="source" position={Position.Right} isConnectable={false} />
    </div>
  );
}

function ScenarioNode({ data }: NodeProps<Node<ScenarioData>>) {
  const b = data.box;
  return (
    <div className={'pnode scenario ' + cls(b.state)} style={{ width: scenarioW, height: heightOf(b) }}>
      <Handle type="target" position={Position.Left} isConnectable={false} />
      <div className="title">
        <span>{b.name}</span>
        <span className="state">{b.state}</span>
      </div>
      <ul className="steps">
        {b.steps.map((st) => {
          const { keyword, rest } = stepParts(st.text, st.role);
          return (
            <li key={st.line} className={cls(st.state)} title={st.state}>
              <span className="kw">{keyword}</span> <span className="rest">{rest}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

const nodeTypes = { stage: StageNode, scenario: ScenarioNode };

function heightOf(b: ScenarioBox): number {
  return 34 + stepH * b.steps.length;
}

const edgeColour: Record<State, string> = {
  Waiting: '#3A4566',
  Running: '#258BFF',
  Done: '#36D98A',
  Failed: '#F06464',
  Cancelled: '#C9A227',
  Skipped: '#56607D',
};

export function LaneView({ lane }: { lane: Lane }) {
  const nodes: Node[] = [];
  const edges: Edge[] = [];
  let height = stageH + 20;
  stages.forEach((st, i) => {
    const box = lane.stages[st.key];
    nodes.push({ id: st.key, type: 'stage', position: { x: i * gap, y: 10 }, data: { title: st.title, state: box.state, msg: box.msg }, width: stageW, height: stageH });
    if (i > 0) {
      const left = lane.stages[stages[i - 1].key];
      edges.push({ id: `e${i}`, source: stages[i - 1].key, target: st.key, animated: box.state === 'Running', style: { stroke: edgeColour[left.state], strokeWidth: 2 } });
    }
  });
  let y = 10;
  const run = lane.stages.run;
  lane.scenarios.forEach((b, i) => {
    const id = 's' + i;
    nodes.push({ id, type: 'scenario', position: { x: scenarioX, y }, data: { box: b }, width: scenarioW, height: heightOf(b) });
    edges.push({ id: 'r' + i, source: 'run', target: id, animated: b.state === 'Running', style: { stroke: edgeColour[run.state], strokeWidth: 1.5 } });
    y += heightOf(b) + 14;
  });
  height = Math.max(height, y);
  const zoom = useFit();
  return (
    <section className="lane">
      <h3>{laneTitle(lane)}</h3>
      <div className="lane-graph" ref={zoom.ref} style={{ height: height * zoom.value + 4, minWidth: contentW * leastZoom }}>
        <ReactFlow
          key={zoom.value}
          nodes={nodes}
          edges={edges}
          nodeTypes={nodeTypes}
          defaultViewport={{ x: 2, y: 0, zoom: zoom.value }}
          minZoom={leastZoom}
          nodesDraggable={false}
          nodesConnectable={false}
          elementsSelectable={false}
          panOnDrag={false}
          zoomOnScroll={false}
          zoomOnPinch={false}
          zoomOnDoubleClick={false}
          preventScrolling={false}
          proOptions={{ hideAttribution: true }}
          colorMode="dark"
        />
      </div>
    </section>
  );
}

// The zoom at which the lane's content fits the width of its box.
function useFit() {
  const ref = useRef<HTMLDivElement>(null);
  const [value, setValue] = useState(1);
  useEffect(() => {
    const el = ref.current?.parentElement;
    if (!el) return;
    const fit = () => {
      const z = Math.max(leastZoom, Math.min(1, (el.clientWidth - 4) / contentW));
      setValue(Math.round(z * 100) / 100);
    };
    fit();
    const obs = new ResizeObserver(fit);
    obs.observe(el);
    return () => obs.disconnect();
  }, []);
  return { ref, value };
}
