// The page address: "#/" and a view's name, with an optional query at start.
import { views, type ViewName } from './search';

export interface Address {
  view: ViewName;
  run?: string;
  flow?: string;
  tab?: string;
}

export function parseHash(hash: string): Address {
  const text = hash.replace(/^#\/?/, '');
  const q = text.indexOf('?');
  const name = q < 0 ? text : text.slice(0, q);
  const view = (views as readonly string[]).includes(name) ? (name as ViewName) : 'map';
  const params = new URLSearchParams(q < 0 ? '' : text.slice(q + 1));
  const a: Address = { view };
  for (const k of ['run', 'flow', 'tab'] as const) {
    const v = params.get(k);
    if (v) a[k] = v;
  }
  return a;
}

export function hashOf(view: ViewName): string {
  return '#/' + view;
}
