// The plan of a flow as the map shows it. Services without an image can run for real only when
// built locally, so they are asked for as local builds; but a flow may mock some of them, and the
// planner refuses a local build of a service that it does not run for real. The plan is
// therefore asked once without local builds, and again with those of them that it runs for real.
import { withQuery } from './api';
import type { PlanView, ServiceView, FlowView } from './types';

export async function planOf(
  flow: FlowView,
  services: ServiceView[],
  get: (path: string) => Promise<PlanView>,
): Promise<PlanView> {
  const imageless = flow.participants.filter((p) => !services.find((s) => s.name === p)?.image);
  const ask = (local: string[]) => get(withQuery('api/plan', { flow: flow.name, local: local.join(',') }));
  if (imageless.length === 0) return ask([]);
  let first: PlanView;
  try {
    first = await ask([]);
  } catch {
    return ask(imageless);
  }
  const real = imageless.filter((p) => (first.services ?? {})[p]?.startsWith('real'));
  return real.length === 0 ? first : ask(real);
}
