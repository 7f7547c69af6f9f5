// The Cluster view: the cluster and the pods of the workspace's namespace.
import { useEffect, useState } from 'react';
import type { Shared } from '../app';
import { get, message } from '../api';
import { ageSince, shortImage } from '../format';
import type { Pod } from '../types';

const starting = new Set(['Running', 'Pending', 'ContainerCreating']);

export function podMark(p: Pod): 'ready' | 'starting' | 'failed' {
  if (p.ready) return 'ready';
  return starting.has(p.state) ? 'starting' : 'failed';
}

export function ClusterView({ s }: { s: Shared }) {
  const { cluster } = s;
  const [pods, setPods] = useState<Pod[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    const load = () =>
      get<Pod[]>('api/pods').then(
        (p) => (setPods(p), setError('')),
        (e) => setError(message(e)),
      );
    load();
    const t = setInterval(load, 4000);
    return () => clearInterval(t);
  }, []);
  return (
    <div className="view cluster-view">
      <header className="view-header">
        <div>
          <h1>Cluster</h1>
          <p className="muted">
            {cluster?.exists ? (
              <>
                kind-{cluster.name}
                {cluster.activeFlow ? ` · flow ${cluster.activeFlow}` : ''}
              </>
            ) : cluster ? (
              'The cluster does not exist yet: it is created by the first run.'
            ) : (
              '…'
            )}
          </p>
        </div>
      </header>
      {error ? <p className="error">{error}</p> : null}
      {cluster?.exists && pods && pods.length === 0 ? <p className="muted">Nothing is deployed.</p> : null}
      {pods && pods.length > 0 ? (
        <div className="table-wrap">
          <table className="pods">
            <thead>
              <tr>
                <th>Service</th>
                <th>State</th>
                <th>Restarts</th>
                <th>Age</th>
                <th>Image</th>
              </tr>
            </thead>
            <tbody>
              {pods.map((p) => (
                <PodRows key={p.name} p={p} />
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
    </div>
  );
}

function PodRows({ p }: { p: Pod }) {
  const mark = podMark(p);
  return (
    <>
      <tr>
        <td>
          <strong>{p.service}</strong>
          <div className="muted small mono">{p.name}</div>
        </td>
        <td>
          <span className={'pod-mark ' + mark} aria-label={mark} />
          {p.state}
          {p.ready ? '' : ', not ready'}
          {p.lastEnd ? <div className="muted small">the last one ended: {p.lastEnd}</div> : null}
        </td>
        <td className={p.restarts > 0 ? 'warning' : ''}>{p.restarts}</td>
        <td>{ageSince(p.started)}</td>
        <td className="mono" title={p.image}>
          {shortImage(p.image)}
        </td>
      </tr>
      {!p.ready && (p.warnings ?? []).length ? (
        <tr className="warnings">
          <td colSpan={5}>
            {p.warnings!.map((w, i) => (
              <div key={i} className="warning small">{w}</div>
            ))}
          </td>
        </tr>
      ) : null}
    </>
  );
}
