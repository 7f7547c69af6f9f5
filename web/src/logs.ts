// A service's log narrowed to the stretch of one When step: the lines whose leading time stamp
// lies from that When (from the start of the log for the first one) up to the next When. A line
// without a readable stamp goes with the line before it.
import type { StepResult } from './types';

export function stamp(line: string): number | null {
  const m = /^\s*(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?)/.exec(line);
  if (!m) return null;
  let text = m[1].replace(' ', 'T').replace(',', '.');
  // Date.parse takes milliseconds only.
  text = text.replace(/(\.\d{3})\d+/, '$1');
  const t = Date.parse(text);
  return isNaN(t) ? null : t;
}

export function whenSteps(steps: StepResult[] | null): StepResult[] {
  return (steps ?? []).filter((s) => s.Role === 'when');
}

// The lines of the stretch of the `index`-th When step (of `whens`).
export function narrow(text: string, whens: StepResult[], index: number): string {
  const from = index === 0 ? -Infinity : Date.parse(whens[index].At);
  const to = index + 1 < whens.length ? Date.parse(whens[index + 1].At) : Infinity;
  const out: string[] = [];
  let keep = false;
  let seen = false;
  for (const line of text.split('\n')) {
    const t = stamp(line);
    if (t !== null) {
      keep = t >= from && t < to;
      seen = true;
    } else if (!seen) {
      // Lines before the first stamp go with the start of the log.
      keep = index === 0;
    }
    if (keep && line !== '') out.push(line);
  }
  return out.join('\n');
}
