import { describe, expect, it } from 'vitest';
import { errorText, requestInit, runPath, withQuery } from '../src/api';
import { candidates, matches } from '../src/search';
import { addressKind, modeLabel, stepParts } from '../src/labels';
import { buildRequest, buttonLabel, emptyForm, items, refsOf, tagsOf, withTag } from '../src/runform';
import { filtered, rerunAllowed, rerunFailed, scenarioRef, scenarioRequest } from '../src/scenarios';
import { follow, nothing, receive, type Frame, type SourceLike } from '../src/stream';
import { apply, lanes, laneTitle, pipelineOf } from '../src/pipeline';
import { age } from '../src/format';
import { narrow } from '../src/logs';
import { parseHash } from '../src/hash';
import { planOf } from '../src/plan';
import type { ClusterState, RunRequest, StepResult, Summary, WorkspaceMap } from '../src/types';

const ws: WorkspaceMap = {
  name: 'shop',
  file: '/w/morlisk-workspace.yaml',
  cluster: 'shop',
  hostPort: 0,
  registry: false,
  imageTag: '',
  services: [
    { name: 'payments', source: 'git@x:payments', git: true, image: 'ghcr.io/acme/payments', build: 'dockerfile', tag: '1.0', port: 8080, openapi: 'api.yaml', publishes: [{ broker: 'kafka', name: 'payment.done' }], consumes: [], calls: ['bank'], infra: ['postgres', 'kafka'], mockable: true },
    { name: 'bank', source: 'services/bank', git: false, image: '', build: 'dockerfile', tag: '', port: 9000, openapi: '', publishes: [], consumes: [], calls: [], infra: [], mockable: false },
  ],
  flows: [
    {
      name: 'checkout',
      participants: ['payments', 'bank'],
      topics: [],
      entrypoint: 'payments',
      errors: 0,
      files: [
        {
          path: 'flows/checkout/pay.corvinth',
          scenarios: [
            { name: 'card payment', line: 3, row: 0, steps: [{ line: 4, role: 'when', text: 'When [payments] gets POST /pay' }, { line: 5, role: 'then', text: 'Then [bank] is called' }], errors: [] },
            { name: 'refund', line: 9, row: 2, steps: [{ line: 10, role: 'when', text: 'When a refund is asked' }], errors: [] },
          ],
        },
        { path: 'flows/checkout/empty.corvinth', scenarios: [] },
      ],
    },
  ],
  diagnostics: [],
  warnings: [],
  errors: [],
};

const req = (p: Partial<RunRequest> = {}): RunRequest => ({
  kind: 'test', flow: '', local: null, with: null, mock: null, tags: null, refs: null,
  reset: false, skipBuild: false, skipDeploy: false, together: false, ...p,
});
const summary = (id: string, p: Partial<RunRequest>, s: Partial<Summary> = {}): Summary => ({
  id, request: req(p), started: '2027-03-03T09:05:07Z', status: 'passed', passed: 0, failed: 0, ...s,
});

describe('requests', () => {
  it('stays relative to the page and escapes query values', () => {
    expect(withQuery('api/plan', { flow: 'a b&c', local: 'x,y', skip: undefined })).toBe('api/plan?flow=a%20b%26c&local=x%2Cy');
    expect(runPath('20270303-090507.004', '/stream')).toBe('api/runs/20270303-090507.004/stream');
    expect(withQuery('api/info', {})).toBe('api/info');
  });
  it('sends JSON bodies with their content type', () => {
    const init = requestInit('POST', {});
    expect(init.body).toBe('{}');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(requestInit('DELETE').body).toBeUndefined();
  });
  it.each([
    [400, 'Bad Request', '{"error":"choose a flow"}\n', 'choose a flow'],
    [403, 'Forbidden', 'forbidden host\n', '403 Forbidden'],
    [404, 'Not Found', '404 page not found', '404 Not Found'],
    [502, 'Bad Gateway', '[1]', '502 Bad Gateway'],
  ])('names a failure of status %i', (status, text, body, want) => {
    expect(errorText(status, text, body)).toBe(want);
  });
});

describe('search', () => {
  const all = candidates(ws);
  it('matches every typed word in kind, name and note, ignoring case', () => {
    expect(matches(all, 'CARD').map((c) => c.name)).toEqual(['card payment']);
    expect(matches(all, 'scenario checkout').map((c) => c.name)).toEqual(['card payment', 'refund']);
    expect(matches(all, 'service pay').map((c) => c.name)).toEqual(['payments']);
    expect(matches(all, 'page hist').map((c) => c.name)).toEqual(['History']);
    expect(matches(all, 'refund bank')).toEqual([]);
  });
  it('lists at most twelve and leads scenarios to their reference', () => {
    expect(matches(all, '').length).toBe(Math.min(12, all.length));
    const big = candidates({ ...ws, services: Array.from({ length: 30 }, (_, i) => ({ ...ws.services[1], name: 's' + i })) });
    expect(matches(big, 'service').length).toBe(12);
    expect(matches(all, 'refund')[0].target).toEqual({ view: 'scenario', ref: 'flows/checkout/pay.corvinth:2' });
  });
});

describe('labels', () => {
  it.each([
    ['real', 'real · image'],
    ['real (local build)', 'real · local build'],
    ['mock (WireMock)', 'mock · WireMock'],
    ['mock (Prism)', 'mock · Prism'],
    [undefined, 'left out'],
  ])('labels the plan mode %s', (mode, want) => expect(modeLabel(mode)).toBe(want));
  it('tells topics, exchanges and queues apart', () => {
    expect(addressKind('kafka', 'a/b')).toBe('topic');
    expect(addressKind('rabbitmq', 'orders/order.created')).toBe('exchange');
    expect(addressKind('rabbitmq', 'orders')).toBe('queue');
    expect(addressKind('sqs', 'x/y')).toBe('queue');
  });
  it('splits a step into its keyword and the rest', () => {
    expect(stepParts('Then not [bank] is called', 'then')).toEqual({ keyword: 'Then not', rest: '[bank] is called' });
    expect(stepParts('Wait until [x] is ready', 'wait')).toEqual({ keyword: 'Wait until', rest: '[x] is ready' });
    expect(stepParts('Thenceforth x', 'mock')).toEqual({ keyword: 'mock', rest: 'Thenceforth x' });
  });
});

describe('the run form', () => {
  it('splits items at the first "=" and keeps the value up to a second one', () => {
    expect(items(' a=1=2 , ,b , =c')).toEqual([{ key: 'a', value: '1' }, { key: '', value: 'b' }, { key: '', value: 'c' }]);
    expect(tagsOf('1.2, payments=1.4.2')).toEqual({ '': '1.2', payments: '1.4.2' });
    expect(refsOf('main, payments=feature-x')).toEqual({ payments: 'feature-x' });
  });
  it('replaces a service item when a version is chosen', () => {
    expect(withTag('1.2, payments=1.0', 'payments', '1.4.2')).toBe('1.2, payments=1.4.2');
  });
  it('sends together only for a test of all flows', () => {
    const f = { ...emptyForm, together: true, failed: true };
    expect(buildRequest(f)).toMatchObject({ kind: 'test', flow: '', together: true, failed: true });
    expect(buildRequest({ ...f, flow: 'checkout' }).together).toBe(false);
    const down = buildRequest({ ...f, op: 'down', flow: 'checkout', tags: 'x=1', skipDeploy: true });
    expect(down).toMatchObject({ kind: 'down', flow: 'checkout', tags: { x: '1' }, failed: false, together: false, skipDeploy: true });
  });
  it('tells when the run will start', () => {
    const busy = (queued: number): ClusterState => ({ name: 'x', problems: null, exists: true, busy: 'r1', queued });
    expect(buttonLabel('test', false, null)).toBe('Run tests');
    expect(buttonLabel('up', false, busy(0))).toBe('Deploy flow (after the current run)');
    expect(buttonLabel('down', true, busy(2))).toBe('Delete environment (after 3 runs)');
    expect(buttonLabel('down', false, null)).toBe('Delete cluster');
  });
});

describe('scenarios', () => {
  it('refers to a scenario by its row, or its line when the row is 0', () => {
    expect(scenarioRef('f.corvinth', { row: 0, line: 3 })).toBe('f.corvinth:3');
    expect(scenarioRef('f.corvinth', { row: 2, line: 9 })).toBe('f.corvinth:2');
  });
  it('filters by name or step text and hides empty files and flows', () => {
    expect(filtered(ws.flows, 'BANK')[0].files.map((f) => f.scenarios.map((s) => s.name))).toEqual([['card payment']]);
    expect(filtered(ws.flows, 'nothing like it')).toEqual([]);
    expect(filtered(ws.flows, '')[0].files.length).toBe(1);
  });
  it('reuses the options of the newest test of the flow, without local folders', () => {
    const runs = [
      summary('20270303-100000.000', { kind: 'up', flow: 'checkout', tags: { '': 'up' } }),
      summary('20270303-090000.000', { flow: '', local: ['payments', 'bank=/home/me/bank'], tags: { payments: '2' }, refs: { bank: 'dev' }, with: ['x'], mock: ['y'] }),
      summary('20270303-080000.000', { flow: 'checkout', tags: { '': 'old' } }),
      summary('20270303-110000.000', { flow: 'other', tags: { '': 'other' } }),
    ];
    expect(scenarioRequest(runs, 'checkout', ['a:1'], true)).toEqual(
      req({ flow: 'checkout', scenarios: ['a:1'], local: ['payments'], with: ['x'], mock: ['y'], tags: { payments: '2' }, refs: { bank: 'dev' }, skipDeploy: true }),
    );
    expect(scenarioRequest([], 'checkout', [], false)).toEqual(req({ flow: 'checkout', scenarios: [], local: [], with: [], mock: [], tags: {}, refs: {} }));
  });
  it('runs again only finished tests without local folders', () => {
    expect(rerunAllowed(summary('1', { local: ['payments'] }))).toBe(true);
    expect(rerunAllowed(summary('1', { local: ['payments=/src'] }))).toBe(false);
    expect(rerunAllowed(summary('1', {}, { status: 'running' }))).toBe(false);
    expect(rerunAllowed(summary('1', { kind: 'up' }))).toBe(false);
    const report = { Flows: [{ Name: 'checkout', Passed: 1, Failed: 1, Cases: [{ OK: true, File: 'a', Line: 1 }, { OK: false, File: 'b', Line: 7 }], Versions: null }] };
    expect(rerunFailed(summary('1', { failed: true }), report as never)).toMatchObject({ failed: false, scenarios: ['b:7'] });
  });
});

describe('the stream', () => {
  const frames: Frame[] = [
    { kind: 'open' },
    { kind: 'log', data: 'one\n' },
    { kind: 'event', data: { type: 'stage', flow: 'checkout', stage: 'cluster', status: 'running' } },
    { kind: 'log', data: 'two\n' },
  ];
  it('shows the log once after a reconnect, whose replay starts anew', () => {
    let r = frames.reduce(receive, nothing);
    // The connection breaks; the browser connects again and the server replays everything.
    r = [...frames, { kind: 'log', data: 'three\n' } as Frame].reduce(receive, r);
    expect(r.log).toBe('one\ntwo\nthree\n');
    expect(r.events.length).toBe(1);
  });
  it('closes the source after the end and ignores what follows', () => {
    const listeners: Record<string, (e: MessageEvent) => void> = {};
    let closed = 0;
    let url = '';
    const src: SourceLike = { addEventListener: (n, fn) => (listeners[n] = fn), close: () => closed++ };
    const got: Frame[] = [];
    const stop = follow('r 1', (f) => got.push(f), (u) => ((url = u), src));
    listeners.open(new MessageEvent('open'));
    listeners.log(new MessageEvent('log', { data: '"hello"' }));
    listeners.end(new MessageEvent('end', { data: '{"id":"r 1","status":"passed"}' }));
    listeners.log(new MessageEvent('log', { data: '"late"' }));
    stop();
    expect(url).toBe('api/runs/r%201/stream');
    expect(got.map((f) => f.kind)).toEqual(['open', 'log', 'end']);
    expect(closed).toBe(1);
  });
});

describe('the pipeline', () => {
  it('has a lane per flow with every scenario waiting, and no lane for down', () => {
    const ls = lanes(req(), ws.flows);
    expect(ls.map((l) => l.flow)).toEqual(['checkout']);
    expect(ls[0].scenarios.map((s) => [s.name, s.state])).toEqual([['card payment', 'Waiting'], ['refund', 'Waiting']]);
    expect(lanes(req({ kind: 'down' }), ws.flows)).toEqual([]);
    expect(lanes(req({ kind: 'up', flow: 'checkout' }), ws.flows)[0].stages.run.state).toBe('Skipped');
    expect(lanes(req({ skipDeploy: true }), ws.flows)[0].stages.images.state).toBe('Skipped');
  });
  it('follows plan, stage and progress events and settles at the end', () => {
    const events = [
      { type: 'plan', flow: 'checkout', plan: { flow: 'checkout', entrypoint: 'payments', services: { payments: 'real', bank: 'mock (Prism)' }, skipped: ['x'], infra: [], warnings: [] } },
      { type: 'stage', flow: 'checkout', stage: 'cluster', status: 'passed' },
      { type: 'stage', flow: 'checkout', stage: 'run', status: 'running' },
      { type: 'progress', flow: 'checkout', progress: { Flow: 'checkout', File: 'flows/checkout/pay.corvinth', Scenario: 'card payment', Line: 0, Role: 'scenario', Status: 'running', Msg: '' } },
      { type: 'progress', flow: 'checkout', progress: { Flow: 'checkout', File: 'flows/checkout/pay.corvinth', Scenario: 'card payment', Line: 4, Role: 'when', Status: 'passed', Msg: '' } },
    ];
    const live = pipelineOf(req(), ws.flows, events, null)[0];
    expect(laneTitle(live)).toBe('checkout · 1 real · 1 mocked · 1 left out');
    expect(live.stages.cluster.state).toBe('Done');
    expect(live.scenarios[0].state).toBe('Running');
    expect(live.scenarios[0].steps.map((s) => s.state)).toEqual(['Done', 'Waiting']);
    const ended = pipelineOf(req(), ws.flows, events, 'cancelled')[0];
    expect(ended.stages.run.state).toBe('Cancelled');
    expect(ended.scenarios[0].state).toBe('Cancelled');
    expect(pipelineOf(req(), ws.flows, events, 'failed')[0].stages.run.state).toBe('Failed');
  });
  it('applies events of another flow to every lane of a test together', () => {
    const two = [ws.flows[0], { ...ws.flows[0], name: 'refunds' }];
    const ev = { type: 'stage', flow: 'together', stage: 'apply', status: 'running' };
    expect(apply(lanes(req({ together: true }), two), ev, req({ together: true })).map((l) => l.stages.apply.state)).toEqual(['Running', 'Running']);
    expect(apply(lanes(req(), two), ev, req()).map((l) => l.stages.apply.state)).toEqual(['Waiting', 'Waiting']);
  });
});

describe('times and logs', () => {
  it.each([
    [5, '5s'], [89, '89s'], [90, '2m'], [5399, '90m'], [5400, '2h'], [47 * 3600, '47h'], [48 * 3600, '2d'],
  ])('writes an age of %i seconds', (s, want) => expect(age(s)).toBe(want));
  it('narrows a log to the stretch of one When step', () => {
    const step = (line: number, at: string): StepResult => ({ Line: line, Text: 'When x', Role: 'when', OK: true, Msg: '', Skipped: false, Seen: '', At: at, Took: 0 });
    const whens = [step(4, '2027-03-03T09:00:10Z'), step(8, '2027-03-03T09:00:20Z')];
    const log = ['starting', '2027-03-03T09:00:05.123456789Z boot', '2027-03-03T09:00:12Z first', '  at stack', '2027-03-03T09:00:21Z second'].join('\n');
    expect(narrow(log, whens, 0)).toBe('starting\n2027-03-03T09:00:05.123456789Z boot\n2027-03-03T09:00:12Z first\n  at stack');
    expect(narrow(log, whens, 1)).toBe('2027-03-03T09:00:21Z second');
    expect(narrow('', whens, 1)).toBe('');
  });
  it('reads the view and the query of the page address', () => {
    expect(parseHash('#/history?run=20270303-090507.004&tab=log')).toEqual({ view: 'history', run: '20270303-090507.004', tab: 'log' });
    expect(parseHash('')).toEqual({ view: 'map' });
    expect(parseHash('#/nowhere')).toEqual({ view: 'map' });
  });
});

describe('the plan of the map', () => {
  const flow = { ...ws.flows[0], participants: ['payments', 'bank'] };
  const answer = (services: Record<string, string>) => ({ flow: 'checkout', entrypoint: 'payments', services, skipped: [], infra: [], warnings: [] });
  it('asks for local builds only of the imageless services that run for real', async () => {
    const asked: string[] = [];
    const plan = await planOf(flow, ws.services, async (p) => {
      asked.push(p);
      return p.endsWith('local=') ? answer({ payments: 'real - image', bank: 'real - image' }) : answer({ bank: 'real - local build' });
    });
    expect(asked).toEqual(['api/plan?flow=checkout&local=', 'api/plan?flow=checkout&local=bank']);
    expect(plan.services).toEqual({ bank: 'real - local build' });
  });
  it('keeps the first plan when they are all mocked, and asks with all of them when it fails', async () => {
    const asked: string[] = [];
    const mocked = await planOf(flow, ws.services, async (p) => (asked.push(p), answer({ bank: 'mock - Prism' })));
    expect(asked.length).toBe(1);
    expect(mocked.services).toEqual({ bank: 'mock - Prism' });
    const later: string[] = [];
    await planOf(flow, ws.services, async (p) => {
      later.push(p);
      if (p.endsWith('local=')) throw new Error('bank has no image');
      return answer({});
    });
    expect(later).toEqual(['api/plan?flow=checkout&local=', 'api/plan?flow=checkout&local=bank']);
  });
});
