// Numbers, times and ages as the views write them.

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

const zero = (t: string | undefined) => !t || t.startsWith('0001-01-01');

// Whole seconds between two times; to now while the second is absent.
export function seconds(started: string, ended?: string, now = Date.now()): number {
  const a = Date.parse(started);
  const b = zero(ended) ? now : Date.parse(ended!);
  if (isNaN(a) || isNaN(b)) return 0;
  return Math.max(0, Math.round((b - a) / 1000));
}

// An age: seconds below 90 s, minutes below 90 minutes, hours below 48 hours, days beyond.
export function age(totalSeconds: number): string {
  const s = Math.max(0, totalSeconds);
  if (s < 90) return `${Math.round(s)}s`;
  if (s < 90 * 60) return `${Math.round(s / 60)}m`;
  if (s < 48 * 3600) return `${Math.round(s / 3600)}h`;
  return `${Math.round(s / 86400)}d`;
}

export function ageSince(started: string, now = Date.now()): string {
  if (zero(started)) return '';
  const t = Date.parse(started);
  if (isNaN(t)) return '';
  return age((now - t) / 1000);
}

// Milliseconds as seconds with one decimal and the letter s.
export function secs(ms: number): string {
  return `${(ms / 1000).toFixed(1)}s`;
}

export function startTime(t: string): string {
  const d = new Date(t);
  if (isNaN(d.getTime())) return '';
  return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function isZero(t: string | undefined): boolean {
  return zero(t);
}

// The last "/"-separated part of an image.
export function shortImage(image: string): string {
  const parts = image.split('/');
  return parts[parts.length - 1];
}

export function shortDigest(d: string): string {
  return d.replace(/^sha256:/, '').slice(0, 12);
}
