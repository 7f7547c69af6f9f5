// The browser app in Debian's headless chromium against `morlisk ui` on the example workspace,
// with the fake tool kit standing in for docker, kind and kubectl. Screenshots of the main
// views go to MORLISK_SHOTS.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { World } from './world.mjs';
import { clusterRules, emptyRules, storedRuns } from './fixture.mjs';

const world = new World(emptyRules, storedRuns);
let url;

before(async () => {
  url = await world.start();
});
after(async () => {
  await world.stop();
});

const finished = /^(Passed|Failed|Cancelled)$/;

async function runToEnd(page) {
  await page.goto(url + '#/run');
  await page.getByRole('button', { name: /^Run tests/ }).click();
  const badge = page.locator('.detail .status-badge');
  await badge.waitFor();
  await page.waitForFunction(() => /^(Passed|Failed|Cancelled)$/.test(document.querySelector('.detail .status-badge')?.textContent ?? ''), null, { timeout: 20000 });
  const id = (await page.locator('.detail .meta .mono').textContent()).trim();
  return { id, status: (await badge.textContent()).trim() };
}

describe('the browser app', () => {
  it('draws the map of the workspace and a flow\'s plan', async () => {
    const page = await world.page();
    await page.goto(url);
    await page.getByRole('heading', { name: 'Map' }).waitFor();
    const ws = await world.api('api/workspace');
    await page.locator('.react-flow__node-service').first().waitFor();
    assert.equal(await page.locator('.react-flow__node-service').count(), ws.services.length);
    assert.ok((await page.locator('.react-flow__node-address').count()) > 0, 'message addresses are drawn');
    await page.getByText(`${ws.services.length} services · ${ws.flows.length} flows`).waitFor();
    await world.shot(page, 'map');

    const flow = ws.flows.find((f) => f.name === 'checkout') ?? ws.flows[0];
    await page.locator('.map-view select').selectOption(flow.name);
    await page.locator('.legend .left-out').waitFor();
    await page.locator('.node .mode').first().waitFor();
    await page.getByRole('heading', { name: flow.name }).waitFor();
    await world.shot(page, 'map-plan');

    await page.locator('.react-flow__node-service', { hasText: flow.entrypoint }).click();
    await page.locator('.panel').getByText('Service', { exact: true }).waitFor();
    assert.match(await page.locator('.panel').textContent(), /Mockable/);
    // From the keyboard: a focused node opens with Enter.
    const other = ws.services.find((x) => x.name !== flow.entrypoint);
    await page.locator('.react-flow__node-service', { hasText: other.name }).focus();
    await page.keyboard.press('Enter');
    await page.locator('.panel h2', { hasText: other.name }).waitFor();
    await page.close();
  });

  it('searches from the keyboard and opens a scenario', async () => {
    const page = await world.page();
    await page.goto(url);
    await page.getByRole('heading', { name: 'Map' }).waitFor();
    await page.keyboard.press('Control+k');
    const input = page.getByPlaceholder('Scenario, flow, service or page');
    await input.waitFor();
    await input.fill('zzz no such thing');
    await page.getByText('Nothing has this name.').waitFor();
    await input.fill('scenario cached');
    await world.shot(page, 'search');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Scenarios' }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '#/scenarios');
    await page.locator('details.scenario.focused[open]').waitFor();
    await world.shot(page, 'scenarios');
    // The navigation answers the keyboard too.
    await page.locator('nav').getByRole('link', { name: 'History' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: /^History/ }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '#/history');
    await page.close();
  });

  it('starts a run, follows it to its end and opens it by its address in History', async () => {
    const page = await world.page();
    const { id, status } = await runToEnd(page);
    assert.match(status, finished);
    await page.getByRole('tab', { name: 'Log' }).click();
    const stored = await world.api(`api/runs/${id}`);
    assert.ok(stored.log.length > 0, 'the run printed something');
    assert.equal(await page.locator('pre.log').textContent(), stored.log);
    await world.shot(page, 'run');

    const other = await world.page();
    await other.goto(url + `#/history?run=${id}`);
    await other.locator('.run-row.selected').waitFor();
    assert.equal((await other.locator('.detail .meta .mono').textContent()).trim(), id);
    assert.match(await other.locator('.history-view h1').textContent(), /History \d+ runs?/);
    await world.shot(other, 'history');
    await other.close();
    await page.close();
  });

  it('asks before taking the cluster down and sends the fields of the form', async () => {
    const page = await world.page();
    await page.goto(url + '#/run');
    await page.getByRole('radio', { name: 'Up' }).click();
    assert.equal(await page.getByRole('button', { name: /^Deploy flow/ }).isDisabled(), true);
    await page.getByPlaceholder('payments=1.4.2').fill('1.2, payments=1.4.2');
    await page.getByRole('radio', { name: 'Down' }).click();
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      return dialogs.length === 1 ? d.dismiss() : d.accept();
    });
    const posted = [];
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/runs') && posted.push(r.postDataJSON()));
    await page.getByRole('button', { name: /^Delete cluster/ }).click();
    assert.deepEqual(dialogs, ["Delete the cluster 'shop'? Everything in it will be lost."]);
    assert.deepEqual(posted, []);
    await page.getByRole('button', { name: /^Delete cluster/ }).click();
    await page.locator('.detail .status-badge').waitFor();
    assert.equal(posted.length, 1);
    assert.deepEqual(posted[0].tags, { '': '1.2', payments: '1.4.2' });
    assert.equal(posted[0].kind, 'down');
    await page.getByText('This operation has no pipeline: follow it in the log.').waitFor();
    await page.waitForFunction(() => !!document.querySelector('.detail')?.getAttribute('data-ended'), null, { timeout: 20000 });
    await page.close();
  });

  it('shows the log once after the stream reconnects', async () => {
    const page = await world.page();
    const { id } = await runToEnd(page);
    const stored = await world.api(`api/runs/${id}`);
    // The first connection breaks off after half of the log, without "end"; the browser
    // connects again and the server replays the whole run.
    let first = true;
    await page.route(`**/api/runs/${id}/stream`, async (route) => {
      if (!first) return route.continue();
      first = false;
      const half = stored.log.slice(0, Math.ceil(stored.log.length / 2));
      await route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
        body: `retry: 100\n\nevent: log\ndata: ${JSON.stringify(half)}\n\n`,
      });
    });
    await page.goto(url + `#/history?run=${id}&tab=log`);
    await page.locator('pre.log').waitFor();
    await page.waitForFunction(() => !!document.querySelector('.detail')?.getAttribute('data-ended'), null, { timeout: 10000 });
    assert.equal(first, false, 'the first connection was broken off');
    assert.equal(await page.locator('pre.log').textContent(), stored.log);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await page.close();
  });

  it('shows the pod table of the cluster', async () => {
    world.rules(clusterRules);
    const page = await world.page();
    await page.goto(url + '#/cluster');
    await page.getByText('kind-shop · flow checkout').waitFor();
    const rows = page.locator('table.pods tbody tr:not(.warnings)');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);
    const payments = rows.filter({ hasText: 'payments' });
    assert.match(await payments.textContent(), /CrashLoopBackOff, not ready/);
    assert.match(await payments.textContent(), /the last one ended: Error \(exit code 1\)/);
    assert.match(await payments.textContent(), /payments:dev/);
    assert.match(await page.locator('tr.warnings').textContent(), /BackOff: Back-off restarting/);
    assert.match(await rows.filter({ hasText: 'orders' }).textContent(), /3h/);
    const state = await world.api('api/cluster');
    if (!state.problems) assert.match(await page.locator('.cluster-block').textContent(), /kind-shop\s*flow checkout deployed/);
    else assert.match(await page.locator('.cluster-block').textContent(), new RegExp(state.problems[0].slice(0, 20)));
    await world.shot(page, 'cluster');
    await page.close();

    const narrow = await world.page(390, 800);
    await narrow.goto(url + '#/cluster');
    await narrow.locator('table.pods tbody tr').first().waitFor();
    await world.shot(narrow, 'cluster-narrow');
    await narrow.goto(url + '#/run');
    await narrow.getByRole('button', { name: /^Run tests/ }).waitFor();
    await world.shot(narrow, 'run-narrow');
    await narrow.close();
    world.rules(emptyRules);
  });

  it('shows the report, the pipeline and the insights of stored runs', async () => {
    const page = await world.page();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    const id = storedRuns[1].id;
    await page.goto(url + `#/history?run=${id}`);
    const report = page.locator('.report');
    await report.waitFor();
    assert.match(await page.locator('.tiles').textContent(), /Scenarios2Passed1Failed1Duration5.43s/);
    const failed = page.locator('details.case.failed');
    assert.equal(await failed.getAttribute('open'), '');
    assert.match(await failed.locator(':scope > summary').textContent(), /Faileda declined card places no order/);
    await failed.getByRole('button', { name: 'Run only this one' }).waitFor();
    await page.getByRole('button', { name: 'Run the failed ones again' }).waitFor();
    assert.match(await failed.textContent(), /The last messages that were seen/);
    assert.match(await failed.textContent(), /orders → payments\.failed/);

    // A link of the diagram opens its event.
    await failed.locator('.diagram a').last().click();
    await failed.locator('details.event[data-event="s2-e2"][open]').waitFor();
    assert.equal(await page.evaluate(() => location.hash), `#/history?run=${id}`);

    await failed.getByRole('button', { name: 'Copy as a bug report' }).click();
    await failed.getByRole('button', { name: 'Copied' }).waitFor();
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /a declined card places no order/);

    const log = failed.locator('details.service-log');
    await log.locator(':scope > summary').click();
    await log.getByRole('button', { name: 'the When of line 8' }).click();
    assert.equal(await log.locator('pre').textContent(), '2026-12-30T10:15:33.000Z POST /checkout again');
    await log.getByRole('button', { name: 'the When of line 5' }).click();
    assert.match(await log.locator('pre').textContent(), /starting\n.*POST \/checkout\n  caused by/);
    await world.shot(page, 'report');

    await page.getByRole('tab', { name: 'Pipeline' }).click();
    await page.getByRole('heading', { name: 'checkout · 2 real · 2 mocked · 2 left out' }).waitFor();
    assert.equal(await page.locator('.pnode.stage.state-done').count(), 5);
    assert.equal(await page.locator('.pnode.stage.state-failed').count(), 1);
    assert.match(await page.locator('.pnode.scenario.state-failed').textContent(), /a declined card places no order/);
    assert.match(await page.locator('.pnode.scenario.state-done').textContent(), /When POST \/checkout|When \[HTTP\]/);
    assert.equal(await page.locator('.pnode.scenario.state-waiting').count(), 5);
    await world.shot(page, 'pipeline');

    await page.locator('nav').getByRole('link', { name: 'Insights' }).click();
    await page.getByText('The last 2 test runs.').waitFor();
    await page.getByRole('heading', { name: 'Failing' }).waitFor();
    await world.shot(page, 'insights');
    await page.getByRole('tab', { name: 'Contract coverage' }).click();
    await page.getByText(/^Declared: a scenario has a line for it/).waitFor();
    await page.locator('details.coverage-service').first().waitFor();
    await world.shot(page, 'coverage');
    await page.close();
  });

  it('keeps every request under the prefix it is served under', async () => {
    const page = await world.page();
    const outside = [];
    const origin = new URL(url).origin;
    // The page is served under "/t/blue/" as the team server mounts a team; what the server has
    // at the root answers only through the prefix.
    await page.route(`${origin}/**`, async (route) => {
      const u = new URL(route.request().url());
      if (!u.pathname.startsWith('/t/blue/')) {
        outside.push(u.pathname);
        return route.abort();
      }
      const inner = origin + u.pathname.slice('/t/blue'.length) + u.search;
      const answer = await route.fetch({ url: inner });
      await route.fulfill({ response: answer });
    });
    await page.goto(`${origin}/t/blue/#/history?run=${storedRuns[1].id}`);
    await page.locator('.report').waitFor();
    await page.getByRole('tab', { name: 'Log' }).click();
    await page.locator('pre.log', { hasText: 'the cluster shop is there' }).waitFor();
    await page.locator('nav').getByRole('link', { name: 'Map' }).click();
    await page.locator('.react-flow__node-service').first().waitFor();
    await page.locator('nav').getByRole('link', { name: 'Cluster' }).click();
    await page.getByRole('heading', { name: 'Cluster' }).waitFor();
    assert.deepEqual(outside, []);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await page.close();
  });

  it('raised no error in the page', () => {
    assert.deepEqual(world.pageErrors ?? [], []);
  });
});
