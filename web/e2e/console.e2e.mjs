// End-to-end run of the console: starts the built server on a free port with
// a scratch data directory, drives Debian's chromium through playwright-core,
// and checks sign-in, the forced password change, live data on the
// dashboard, every sidebar page, pausing, and (when the server carries those
// routes) the live log stream, the firewall force warning and a PDF report.
//
//   node web/e2e/console.e2e.mjs path/to/torvane-monitor
//
// CHROMIUM names the browser (default /usr/bin/chromium); TORVANE_E2E_SOAK_MIN
// (minutes, above 1) adds a heap measurement of a dashboard left open. No packet filter is
// touched: a stand-in `iptables` that only records its arguments comes first
// on the server's PATH, and a silent stand-in `journalctl` keeps the host
// journal out of the run.
import { spawn } from 'node:child_process';
import net from 'node:net';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const binary = path.resolve(process.argv[2] ?? process.env.TORVANE_BIN ?? 'build/torvane-monitor');
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const FIRST_PASSWORD = 'First-start-1';
const NEW_PASSWORD = 'Changed-pass-2';
const STEP_MS = 15000;

const figures = {};
const log = (...a) => console.log('[e2e]', ...a);

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-e2e-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'iptables'), `#!/bin/sh\necho "$@" >> "${dir}/iptables.calls"\nexit 0\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'journalctl'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return { dir, bin };
}

// A loopback port that was free a moment ago. The server gets it as PORT
// (rather than 0) because its firewall protects the configured port.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function startServer(tmp, port) {
  const env = {
    PATH: `${tmp.bin}:${process.env.PATH}`,
    HOME: tmp.dir,
    HOST: '127.0.0.1',
    PORT: String(port),
    DATA_DIR: path.join(tmp.dir, 'data'),
    JWT_SECRET: `e2e-${Math.random().toString(36).slice(2)}-${Date.now()}-signing-secret`,
    ADMIN_PASSWORD: FIRST_PASSWORD,
    // The run loads many pages quickly from one address.
    RATE_LIMIT_PER_MIN: '2000',
  };
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${stderr}`)), 20000);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /starting on (http:\/\/[^\s]+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}:\n${stderr}`));
    });
  });
  return { child, ready, stderr: () => stderr };
}

// Route groups built on other branches may be missing from this binary: an
// unauthenticated request to a present protected route answers 401, to an
// absent one 404.
async function absentGroups(base) {
  const probes = {
    alerts: ['/api/alerts', ['/api/alerts', '/api/alert-rules', '/api/notifications']],
    logs: ['/api/log-sources', ['/api/log-sources', '/api/logs']],
    firewall: ['/api/firewall/status', ['/api/firewall']],
    operations: ['/api/operations/overview', ['/api/operations']],
    reports: ['/api/reports/health', ['/api/reports']],
  };
  const absent = {};
  for (const [name, [probe, prefixes]] of Object.entries(probes)) {
    const res = await fetch(base + probe);
    if (res.status === 404) absent[name] = prefixes;
  }
  return absent;
}

async function main() {
  assert.ok(fs.existsSync(binary), `no server binary at ${binary}`);
  assert.ok(fs.existsSync(browserPath), `no browser at ${browserPath} (install chromium: WITH_BROWSER=1 scripts/setup.sh)`);
  const tmp = scratch();
  const server = startServer(tmp, await freePort());
  let browser;
  try {
    const base = await server.ready;
    log('server at', base);
    const absent = await absentGroups(base);
    const absentPrefixes = Object.values(absent).flat();
    if (Object.keys(absent).length) log('routes not in this build (404 tolerated there):', Object.keys(absent).join(', '));
    const isAbsent = (url) => {
      try {
        const p = new URL(url).pathname;
        return absentPrefixes.some((x) => p === x || p.startsWith(`${x}/`));
      } catch {
        return false;
      }
    };

    browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] });
    const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);

    const problems = [];
    // Answers a step provokes on purpose (Chrome logs every failed status).
    const expected = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      const where = msg.location()?.url ?? '';
      if (/status of 404/.test(text) && isAbsent(where)) return;
      if (expected.some(([status, p]) => text.includes(`status of ${status}`) && where.endsWith(p))) return;
      const ws = /WebSocket connection to '([^']+)' failed/.exec(text);
      if (ws && isAbsent(ws[1].replace(/^ws/, 'http'))) return;
      problems.push(`console error: ${text} (${where})`);
    });
    let metricFrames = 0;
    page.on('websocket', (ws) => {
      if (ws.url().includes('/api/metrics/ws')) ws.on('framereceived', () => (metricFrames += 1));
    });

    // Unsigned visitor → sign-in page.
    await page.goto(`${base}/dashboard/logs`);
    await page.waitForURL('**/login');
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();

    // Seeded account → forced change → dashboard.
    await page.getByLabel('Username').fill('admin');
    await page.getByLabel('Password', { exact: true }).fill(FIRST_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL('**/change-password');
    await page.getByText('For security, the default password must be changed on first login.').waitFor();
    await page.getByLabel('Current Password').fill(FIRST_PASSWORD);
    await page.getByLabel('New Password', { exact: true }).fill(NEW_PASSWORD);
    await page.getByLabel('Confirm New Password').fill(NEW_PASSWORD);
    await page.getByRole('button', { name: 'Update Password' }).click();
    await page.waitForURL(/\/dashboard$/);
    log('signed in, password changed');

    // A fresh load of the dashboard until live data shows.
    const t0 = Date.now();
    await page.goto(`${base}/dashboard`);
    const badge = page.locator('.page-header .badge');
    await badge.filter({ hasText: 'Live' }).waitFor();
    await page.locator('[data-metric="cpu"] .metric-value').filter({ hasText: /^\d+\.\d%$/ }).waitFor();
    await page.waitForFunction(() => true);
    while (metricFrames === 0 && Date.now() - t0 < STEP_MS) await page.waitForTimeout(50);
    figures.navigation_to_live_ms = Date.now() - t0;
    assert.ok(metricFrames > 0, 'no snapshot arrived over the metrics stream');
    const framesBefore = metricFrames;
    await page.waitForTimeout(2200);
    assert.ok(metricFrames >= framesBefore + 1, 'the metrics stream stopped sending');
    log(`dashboard live after ${figures.navigation_to_live_ms} ms`);

    // Every sidebar entry, in order.
    const pages = [
      ['Dashboard', 'Unified operations dashboard'],
      ['Applications', 'Top 5 processes by CPU — grouped by application'],
      ['Firewall', 'Manage inbound/outbound rules, block IPs, and review suspicious traffic'],
      ['Logs', 'Collect, analyze, and investigate server logs'],
      ['Alerts', /^Alert history and incident management — \d+ total$/],
      ['Reports', 'Generate and export system health, alert, and log activity reports'],
      ['Alert Settings', 'Configure alert rules and notification channels'],
      ['Settings', 'Manage application configuration'],
    ];
    const nav = page.getByRole('navigation', { name: 'Main' });
    const labels = await nav.getByRole('link').allTextContents();
    assert.deepEqual(labels, pages.map(([l]) => l));
    for (const [label, line] of pages) {
      await nav.getByRole('link', { name: label, exact: true }).click();
      await page.getByText(line).first().waitFor();
      await page.waitForTimeout(600);
    }
    log('visited every sidebar entry');

    // Pause in Settings: the dashboard shows "Paused" and the banner; resume.
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByText('Live monitoring paused — historical data is still available').waitFor();
    await nav.getByRole('link', { name: 'Dashboard', exact: true }).click();
    await badge.filter({ hasText: 'Paused' }).waitFor();
    await page.getByText('Live monitoring is paused. Showing last collected data. Resume in Settings.').waitFor();
    await nav.getByRole('link', { name: 'Settings', exact: true }).click();
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.getByText('Live monitoring resumed').waitFor();
    log('pause and resume');

    if (!absent.logs) {
      const file = path.join(tmp.dir, 'app.log');
      fs.writeFileSync(file, '');
      await nav.getByRole('link', { name: 'Logs', exact: true }).click();
      await page.getByRole('tab', { name: 'Sources' }).click();
      await page.getByLabel('Name', { exact: true }).fill('E2E App');
      await page.getByLabel('Path', { exact: true }).fill(file);
      await page.getByRole('button', { name: 'Add Source' }).click();
      await page.getByText('Source added').waitFor();
      await page.getByRole('tab', { name: 'Live Stream' }).click();
      await page.getByText('Streaming', { exact: true }).waitFor();
      // A new source starts at the end of its file at its first pass (every
      // 2 s), so a line written before that pass is never read: write the
      // line again until one copy arrives.
      const marker = `e2e-marker-${Date.now()}`;
      const shown = page.getByText(marker).first();
      for (let i = 0; ; i += 1) {
        fs.appendFileSync(file, `${new Date().toISOString()} ERROR ${marker} happened\n`);
        try {
          await shown.waitFor({ timeout: 2500 });
          break;
        } catch (err) {
          if (i >= 5) throw err;
        }
      }
      log('appended line shown in the live log stream');
    } else {
      log('logs API absent: live log check left out');
    }

    if (!absent.firewall) {
      await nav.getByRole('link', { name: 'Firewall', exact: true }).click();
      await page.getByRole('tab', { name: 'Rules' }).click();
      const port = new URL(base).port;
      expected.push([409, '/api/firewall/rules']);
      await page.getByLabel('Port', { exact: true }).fill(port);
      await page.getByLabel('Action', { exact: true }).selectOption('deny');
      await page.getByRole('button', { name: 'Add Rule' }).click();
      await page.getByRole('button', { name: 'Force block anyway' }).waitFor();
      await page.getByText('lock you out').first().waitFor();
      log('deny rule on the console port asks for force');
    } else {
      log('firewall API absent: force warning check left out');
    }

    if (!absent.reports) {
      await nav.getByRole('link', { name: 'Reports', exact: true }).click();
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('button', { name: 'System Health Report PDF' }).click(),
      ]);
      assert.equal(download.suggestedFilename(), 'health-report.html');
      const saved = path.join(tmp.dir, 'report.html');
      await download.saveAs(saved);
      assert.match(fs.readFileSync(saved, 'utf8'), /<html/i);
      await page.getByText('HTML report downloaded — open in browser and use Print → Save as PDF').waitFor();
      log('PDF report saved as an HTML file');
    } else {
      log('reports API absent: report download check left out');
    }

    // Requests per minute of one dashboard at rest.
    await nav.getByRole('link', { name: 'Dashboard', exact: true }).click();
    await badge.filter({ hasText: 'Live' }).waitFor();
    let requests = 0;
    const count = (req) => req.url().includes('/api/') && (requests += 1);
    page.on('request', count);
    const windowMs = 10000;
    await page.waitForTimeout(windowMs);
    page.off('request', count);
    figures.dashboard_requests_per_min = Math.round((requests * 60000) / windowMs);

    // Optional: heap of a dashboard left open (TORVANE_E2E_SOAK_MIN minutes),
    // after 1 minute and at the end, each after a full collection.
    const soakMin = Number(process.env.TORVANE_E2E_SOAK_MIN ?? 0);
    if (soakMin > 1) {
      const cdp = await context.newCDPSession(page);
      const heap = async () => {
        await cdp.send('HeapProfiler.collectGarbage');
        return (await cdp.send('Runtime.getHeapUsage')).usedSize;
      };
      await page.goto(`${base}/dashboard`);
      await badge.filter({ hasText: 'Live' }).waitFor();
      await page.waitForTimeout(60000);
      figures.heap_after_1_min = await heap();
      await page.waitForTimeout((soakMin - 1) * 60000);
      figures[`heap_after_${soakMin}_min`] = await heap();
    }

    assert.deepEqual(problems, [], `unexpected browser errors:\n${problems.join('\n')}`);
    log('figures', JSON.stringify(figures));
    log('PASS');
  } finally {
    await browser?.close().catch(() => {});
    server.child.kill('SIGTERM');
    fs.rmSync(tmp.dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error('[e2e] FAIL', err?.stack ?? err);
  process.exit(1);
});
