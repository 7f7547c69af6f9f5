// Calls to the web API. Every path is relative to the page ("api/info", never "/api/info"), so
// the same files work at the root of the local server and under a team's prefix on the team
// server.

export class ApiError extends Error {}

// A path with its query, each value escaped as a URL component; absent values are left out.
export function withQuery(path: string, params: Record<string, string | undefined>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined) continue;
    parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(v));
  }
  return parts.length ? path + '?' + parts.join('&') : path;
}

// The path of one run's route: "api/runs/<id>" and what follows.
export function runPath(id: string, rest = ''): string {
  return 'api/runs/' + encodeURIComponent(id) + rest;
}

// The sentence of a failed answer: its JSON `error`, else the status and its text.
export function errorText(status: number, statusText: string, body: string): string {
  try {
    const v = JSON.parse(body);
    if (v && typeof v === 'object' && typeof v.error === 'string') return v.error;
  } catch {
    // not JSON: a plain-text refusal
  }
  return `${status} ${statusText}`.trim();
}

// The init of a request: JSON bodies go with their content type.
export function requestInit(method: string, body?: unknown): RequestInit {
  const init: RequestInit = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { ...init.headers, 'Content-Type': 'application/json' };
  }
  return init;
}

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, requestInit(method, body));
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : String(e));
  }
  if (!res.ok) {
    throw new ApiError(errorText(res.status, res.statusText, await res.text().catch(() => '')));
  }
  if (method === 'DELETE') return undefined as T;
  return (await res.json()) as T;
}

export const get = <T>(path: string) => call<T>('GET', path);
export const post = <T>(path: string, body: unknown) => call<T>('POST', path, body);
export const del = (path: string) => call<void>('DELETE', path);

export function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
