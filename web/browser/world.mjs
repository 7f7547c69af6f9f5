// A world for the browser tests: a copy of the example workspace, the fake tool kit on PATH
// under the names docker, kind and kubectl, `morlisk ui` serving the workspace on a free port,
// and Debian's chromium driven through playwright-core (no browser is downloaded).
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the browser tests through ctest`);
  return v;
};

// The chromium on PATH (or CHROMIUM): users' browsers need not be Debian's.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on PATH: install it (scripts/setup) or set CHROMIUM');
}

export class World {
  constructor(rules, runs = []) {
    this.root = mkdtempSync(join(tmpdir(), 'morlisk-web-'));
    this.bin = join(this.root, 'bin');
    this.ws = join(this.root, 'shop');
    mkdirSync(this.bin);
    mkdirSync(join(this.root, 'home'));
    for (const tool of ['docker', 'kind', 'kubectl']) symlinkSync(need('MORLISK_FAKE_TOOL'), join(this.bin, tool));
    cpSync(join(need('MORLISK_EXAMPLES'), 'shop'), this.ws, { recursive: true });
    this.rules(rules);
    const store = join(this.ws, '.morlisk', 'runs');
    mkdirSync(store, { recursive: true });
    for (const r of runs) writeFileSync(join(store, r.id + '.json'), JSON.stringify(r));
  }

  rules(list) {
    writeFileSync(join(this.root, 'rules.json'), JSON.stringify(list));
  }

  // Starts `morlisk ui` and resolves with its address once it listens.
  async start() {
    this.proc = spawn(need('MORLISK'), ['ui', '--port', '0', '--no-open'], {
      cwd: this.ws,
      env: {
        PATH: [this.bin, '/usr/bin', '/bin'].join(delimiter),
        HOME: join(this.root, 'home'),
        XDG_CACHE_HOME: join(this.root, 'home', '.cache'),
        MORLISK_FAKE_TOOLS: this.root,
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
        UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? '',
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.output = '';
    this.proc.stderr.on('data', (d) => (this.output += d));
    this.url = await new Promise((resolve, reject) => {
      let out = '';
      this.proc.stdout.on('data', (d) => {
        out += d;
        const m = /Morlisk UI on (http:\/\/\S+)/.exec(out);
        if (m) resolve(m[1] + '/');
      });
      this.proc.on('exit', (code) => reject(new Error(`morlisk ui ended (${code}): ${out}${this.output}`)));
    });
    this.browser = await chromium.launch({
      executablePath: findChromium(),
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    return this.url;
  }

  async page(width = 1360, height = 900) {
    const context = await this.browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    page.on('pageerror', (e) => {
      this.pageErrors = [...(this.pageErrors ?? []), String(e)];
    });
    return page;
  }

  async shot(page, name) {
    const dir = process.env.MORLISK_SHOTS ?? join(this.root, 'shots');
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: join(dir, name + '.png'), fullPage: false });
  }

  async api(path, init) {
    const res = await fetch(this.url + path, init);
    return res.json();
  }

  async stop() {
    await this.browser?.close();
    if (this.proc && this.proc.exitCode === null) {
      const ended = new Promise((r) => this.proc.on('exit', r));
      this.proc.kill('SIGINT');
      await ended;
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
