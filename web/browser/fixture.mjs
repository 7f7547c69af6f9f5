// The fake tool kit's rules: a kind cluster "shop" with the flow checkout deployed and a pod
// table of three pods, one of them crashing.
const ago = (s) => new Date(Date.now() - s * 1000).toISOString().replace(/\.\d+Z$/, 'Z');

const pod = (service, name, image, phase, ready, restarts, startedAgo, extra = {}) => ({
  metadata: { name, labels: { 'app.kubernetes.io/name': service } },
  status: {
    phase,
    startTime: ago(startedAgo),
    containerStatuses: [{ image, ready, restartCount: restarts, state: extra.state ?? { running: {} }, lastState: extra.lastState ?? {} }],
  },
});

export const pods = {
  items: [
    pod('orders', 'orders-7d9f8c6b5-x2x4k', 'ghcr.io/acme/shop/orders:1.4.2', 'Running', true, 0, 3 * 3600),
    pod('payments', 'payments-5c6d7f8-k9z8q', 'registry.local:5000/payments:dev', 'Running', false, 3, 300, {
      state: { waiting: { reason: 'CrashLoopBackOff' } },
      lastState: { terminated: { reason: 'Error', exitCode: 1 } },
    }),
    pod('catalog', 'catalog-6b7c8d9-p1q2r', 'ghcr.io/acme/shop/catalog:2.0.0', 'Running', true, 0, 45),
  ],
};

export const events = {
  items: [{ reason: 'BackOff', message: 'Back-off restarting failed container payments', involvedObject: { name: 'payments-5c6d7f8-k9z8q' } }],
};

const kubectl = (args, answer) => ({ tool: 'kubectl', args: ['--context', 'kind-shop', '-n', 'shop', ...args], ...answer });

export const clusterRules = [
  { tool: 'kind', args: ['get', 'clusters'], stdout: 'shop\n' },
  { tool: 'kind', prefix: ['export', 'kubeconfig'] },
  kubectl(['get', 'namespace', 'shop', '-o', 'json'], { stdout: JSON.stringify({ metadata: { name: 'shop', annotations: { 'morlisk.dev/flow': 'checkout' } } }) }),
  { tool: 'docker', prefix: ['port'], stdout: '0.0.0.0:30080\n' },
  kubectl(['get', 'pods', '-o', 'json'], { stdout: JSON.stringify(pods) }),
  { tool: 'kubectl', prefix: ['--context', 'kind-shop', '-n', 'shop', 'get', 'events'], stdout: JSON.stringify(events) },
];

// No cluster yet: the first run creates it.
export const emptyRules = [{ tool: 'kind', args: ['get', 'clusters'], stdout: '' }];

// Two finished test runs of the flow checkout in the workspace's run history: an older one that
// passed and a newer one in which a scenario failed, with its report, its events and the logs of
// a service.
const placeOrder = { file: 'flows/checkout/place-order.corvinth', line: 10, name: 'a paid order is placed and announced' };
const declined = { file: 'flows/checkout/payment-declined.corvinth', line: 3, name: 'a declined card places no order' };

const request = { kind: 'test', flow: 'checkout', local: null, with: null, mock: null, tags: null, refs: null, reset: false, skipBuild: false, skipDeploy: false, together: false };

const stage = (s, status) => ({ type: 'stage', flow: 'checkout', stage: s, status });
const progress = (c, line, role, status) => ({ type: 'progress', flow: 'checkout', progress: { Flow: 'checkout', File: c.file, Scenario: c.name, Line: line, Role: role, Status: status, Msg: '' } });

const diagram =
  '<svg class="seq" viewBox="0 0 520 120" width="520" height="120" role="img" aria-label="sequence diagram">' +
  '<line x1="80" y1="44" x2="80" y2="114" class="life"/><g class="lane by"><rect x="10" y="6" width="140" height="36" rx="6"/><text x="80" y="29" class="name">morlisk</text></g>' +
  '<line x1="260" y1="44" x2="260" y2="114" class="life"/><g class="lane"><rect x="190" y="6" width="140" height="36" rx="6"/><text x="260" y="22" class="name">storefront</text><text x="260" y="35" class="mode">real</text></g>' +
  '<line x1="440" y1="44" x2="440" y2="114" class="life"/><g class="lane"><rect x="370" y="6" width="140" height="36" rx="6"/><text x="440" y="22" class="name">payments</text><text x="440" y="35" class="mode">mock</text></g>' +
  '<a href="#s2-e1"><line x1="80" y1="70" x2="258" y2="70" class="arrow trigger"/><text x="170" y="64" class="label">POST /checkout</text></a>' +
  '<a href="#s2-e2"><line x1="260" y1="96" x2="438" y2="96" class="arrow verified"/><text x="350" y="90" class="label">POST /v1/payments</text></a></svg>';

const step = (Line, Role, Text, OK, extra = {}) => ({ Line, Text, Role, OK, Msg: '', Skipped: false, Seen: '', At: '2026-12-30T10:15:30.000Z', Took: 0, ...extra });

const failedCase = {
  ID: 's2', Name: declined.name, File: declined.file, Line: declined.line, OK: false, Duration: '2.41s', MS: 2410,
  Failures: ['line 6: storefront answered 500, expected 402'],
  Logs: [{ Service: 'storefront', Text: '2026-12-30T10:15:20.000Z starting\n2026-12-30T10:15:31.200Z POST /checkout\n  caused by: payment refused\n2026-12-30T10:15:33.000Z POST /checkout again\n' }],
  Steps: [
    step(4, 'mock', 'Mock [payments] [HTTP] POST /v1/payments responds 402 with {"code": "insufficient_funds"}', true),
    step(5, 'when', 'When [HTTP] POST /checkout inputs [storefront]', true, { At: '2026-12-30T10:15:31.000Z' }),
    step(6, 'then', 'Then [storefront] [HTTP] responds 402 with {"title": "*"}', false, { Msg: 'storefront answered 500, expected 402', Seen: '{"title": "Internal error"}' }),
    step(7, 'then', 'Then not [orders] [KAFKA_MESSAGE] outputs to (orders.created)', true, { Skipped: true }),
    step(8, 'when', 'When [HTTP] POST /checkout inputs [storefront] again', true, { At: '2026-12-30T10:15:32.500Z' }),
  ],
  Diagram: diagram,
  Events: [
    { ID: 's2-e1', N: 1, Title: 'morlisk → storefront POST /checkout', Verdict: 'trigger', Lines: '5', Status: '500', Stubbed: false, Error: '', Request: '{"cartId": "cart-2"}', Response: '{"title": "Internal error"}', Kind: 'http', Topic: '', From: 'morlisk', Where: '' },
    { ID: 's2-e2', N: 2, Title: 'storefront → payments POST /v1/payments', Verdict: 'verified', Lines: '4', Status: '402', Stubbed: true, Error: '', Request: '{"amount": 12.5}', Response: '{"code": "insufficient_funds"}', Kind: 'http', Topic: '', From: 'storefront', Where: '' },
    { ID: 's2-e3', N: 3, Title: 'orders → (payments.failed)', Verdict: 'unverified', Lines: '', Status: '', Stubbed: false, Error: '', Request: '{"orderId": "o-9"}', Response: '', Kind: 'kafka', Topic: 'payments.failed', From: 'orders', Where: 'partition 0, offset 7' },
  ],
  Notes: null,
};

const passedCase = {
  ID: 's1', Name: placeOrder.name, File: placeOrder.file, Line: placeOrder.line, OK: true, Duration: '3.02s', MS: 3020, Failures: null, Logs: null,
  Steps: [step(18, 'when', 'When [HTTP] POST /checkout inputs [storefront]', true), step(22, 'then', 'Then [storefront] [HTTP] responds 201', true, { Seen: '{"id": "o-1"}' })],
  Diagram: '<p class="muted">nothing was recorded</p>', Events: null, Notes: null,
};

function run(id, started, ended, failed) {
  const cases = failed ? [passedCase, failedCase] : [passedCase];
  return {
    id, source: 'ui', request, started, ended, status: failed ? 'failed' : 'passed', passed: 1, failed: failed ? 1 : 0,
    cases: cases.map((c) => ({ key: `${c.File}::${c.Name}`, flow: 'checkout', line: c.Line, ok: c.OK, ms: c.MS, ...(c.OK ? {} : { failures: c.Failures }) })),
    events: [
      { type: 'plan', flow: 'checkout', plan: { flow: 'checkout', entrypoint: 'storefront', services: { storefront: 'real - image', orders: 'real - image', payments: 'mock - Prism (OpenAPI)', catalog: 'mock - WireMock' }, skipped: ['notifications', 'shipping'], infra: ['kafka', 'postgres', 'redis'], warnings: null } },
      ...['cluster', 'images', 'namespace', 'apply', 'rollout'].flatMap((s) => [stage(s, 'running'), stage(s, 'passed')]),
      stage('run', 'running'),
      progress(placeOrder, 0, 'scenario', 'running'),
      progress(placeOrder, 18, 'when', 'passed'),
      progress(placeOrder, 22, 'then', 'passed'),
      progress(placeOrder, 0, 'scenario', 'passed'),
      ...(failed ? [progress(declined, 0, 'scenario', 'running'), progress(declined, 5, 'when', 'passed'), progress(declined, 6, 'then', 'failed'), progress(declined, 0, 'scenario', 'failed')] : []),
      stage('run', failed ? 'failed' : 'passed'),
    ],
    log: '\n==> 1/5 cluster\n  the cluster shop is there\n',
    report: {
      Workspace: 'shop', Generated: ended, Modes: null, Total: cases.length, Passed: 1, Failed: failed ? 1 : 0, Duration: failed ? '5.43s' : '3.02s',
      Flows: [{ Name: 'checkout', Passed: 1, Failed: failed ? 1 : 0, Cases: cases, Versions: [{ Service: 'storefront', Image: 'ghcr.io/example-shop/storefront:1.0', Digest: 'sha256:0123456789abcdef0123', Source: '' }] }],
    },
  };
}

export const storedRuns = [
  run('20261229-090000.000', '2026-12-29T09:00:00Z', '2026-12-29T09:01:10Z', false),
  run('20261230-101500.000', '2026-12-30T10:15:00Z', '2026-12-30T10:16:05Z', true),
];
