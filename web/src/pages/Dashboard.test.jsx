import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import Dashboard, { statusBadge } from './Dashboard.jsx';
import { AuthProvider } from '../lib/auth.jsx';
import { TOKEN_KEY } from '../lib/api.js';
import { WIDGETS_KEY } from '../lib/widgets.js';
import { stubFetch, stubWebSocket } from '../test/helpers.js';

const SNAP = {
  timestamp: '2026-12-15T09:00:00Z',
  cpu_percent: 12.34,
  memory_used: 512 * 1024 * 1024,
  memory_total: 2048 * 1024 * 1024,
  swap_used: 0,
  swap_total: 0,
  disk_used: 10,
  disk_total: 50,
  network_rx_rate: 2048,
  network_tx_rate: 0,
  load_1: 0.5,
  load_5: 0.25,
  load_15: 0.125,
  uptime_seconds: 93784,
  processes_count: 87,
};

function renderDashboard(history) {
  window.localStorage.setItem(TOKEN_KEY, 'tok');
  const calls = stubFetch({
    'GET /api/me': [200, { id: 1, username: 'admin', must_change_password: false, settings: [{ key: 'app_name', value: 'Edge Box' }] }],
    'GET /api/metrics/history': [200, history],
    'GET /api/operations/overview': [200, { health_summary: [], active_alerts: 2, critical_alerts: 1, warning_alerts: 1, logs_last_24h: 9, critical_logs_24h: 3, recent_events: [], monitoring_active: true }],
    'GET /api/alerts/active': [200, []],
  });
  const all = stubWebSocket();
  // Only the metrics streams; the Live Logs widget holds a log stream.
  const sockets = {
    get length() {
      return all.filter((x) => x.url.includes('/metrics/ws')).length;
    },
    filter: (fn) => all.filter((x) => x.url.includes('/metrics/ws')).filter(fn),
  };
  render(
    <AuthProvider>
      <MemoryRouter>
        <Dashboard />
      </MemoryRouter>
    </AuthProvider>,
  );
  return { calls, sockets };
}

describe('dashboard', () => {
  it.each([
    [true, true, 'Live'],
    [true, false, 'Reconnecting'],
    [false, true, 'Paused'],
    [false, false, 'Paused'],
  ])('badge with monitoring %s and stream %s is %s', (m, c, text) => {
    expect(statusBadge(m, c)).toBe(text);
  });

  it('paused: shows the badge, the banner and the last data, and opens no stream', async () => {
    const { sockets } = renderDashboard({ range: '5m', points: [SNAP], current: SNAP, monitoring_enabled: false });
    expect(await screen.findByText('Paused')).toBeTruthy();
    expect(screen.getByText('Live monitoring is paused. Showing last collected data. Resume in Settings.')).toBeTruthy();
    expect(screen.getByText('12.3%')).toBeTruthy();
    expect(sockets).toHaveLength(0);
  });

  it('live: the stream replaces the latest snapshot; a server close shows Reconnecting', async () => {
    const { sockets } = renderDashboard({ range: '5m', points: [], monitoring_enabled: true });
    expect(await screen.findByText('Edge Box')).toBeTruthy();
    await waitFor(() => expect(sockets.length).toBeGreaterThan(0));
    const open = sockets.filter((s) => !s.closed);
    expect(open).toHaveLength(1);
    expect(open[0].url).toMatch(/\/api\/metrics\/ws\?token=tok$/);
    act(() => open[0].serverOpen());
    expect(within(document.querySelector('.page-header')).getByText('Live')).toBeTruthy();
    act(() => open[0].serverSend(SNAP));
    expect(screen.getByText('12.3%')).toBeTruthy();
    expect(screen.getByText('87 processes')).toBeTruthy();
    expect(screen.getByText('25.0%')).toBeTruthy();
    expect(screen.getByText('512 MB / 2 GB')).toBeTruthy();
    expect(screen.getByText('↓ 2 KB/s')).toBeTruthy();
    expect(screen.getByText('0.25 / 0.13 (5m / 15m)')).toBeTruthy();
    expect(screen.getByText('1d 2h 3m')).toBeTruthy();
    act(() => open[0].serverClose());
    expect(within(document.querySelector('.page-header')).getByText('Reconnecting')).toBeTruthy();
  });

  it('range changes leave one stream open and a resent snapshot is counted once', async () => {
    const { sockets } = renderDashboard({ range: '5m', points: [], monitoring_enabled: true });
    await waitFor(() => expect(sockets.length).toBeGreaterThan(0));
    fireEvent.click(screen.getByRole('button', { name: '1 min' }));
    fireEvent.click(screen.getByRole('button', { name: '1 hour' }));
    fireEvent.click(screen.getByRole('button', { name: '1 min' }));
    await waitFor(() => expect(sockets.filter((s) => !s.closed)).toHaveLength(1));
    const s = sockets.filter((x) => !x.closed)[0];
    act(() => {
      s.serverOpen();
      s.serverSend(SNAP);
      s.serverSend(SNAP);
      s.serverSend({ ...SNAP, timestamp: '2026-12-15T09:00:01Z' });
    });
    const tiles = screen.getByText('Data Points').parentElement;
    expect(within(tiles).getByText('2')).toBeTruthy();
  });

  it('unticking every widget leaves the header and search, and the empty list is stored', async () => {
    renderDashboard({ range: '5m', points: [], monitoring_enabled: true });
    expect(await screen.findByText('Historical Metrics')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Widgets/ }));
    const menu = screen.getByRole('group', { name: 'Widgets' });
    const labels = within(menu).getAllByRole('checkbox').map((c) => c.parentElement.textContent);
    expect(labels).toEqual(['Resource Health', 'Active Alerts', 'Metrics Explorer', 'Incident Timeline', 'Live Logs', 'Quick Stats']);
    for (const box of within(menu).getAllByRole('checkbox')) fireEvent.click(box);
    expect(window.localStorage.getItem(WIDGETS_KEY)).toBe('[]');
    expect(document.querySelectorAll('[data-widget]')).toHaveLength(0);
    expect(screen.getByPlaceholderText('Quick search across alerts and logs...')).toBeTruthy();
    fireEvent.click(within(menu).getByLabelText('Quick Stats'));
    fireEvent.click(within(menu).getByLabelText('Metrics Explorer'));
    expect(JSON.parse(window.localStorage.getItem(WIDGETS_KEY))).toEqual(['quick_stats', 'metrics']);
  });
});

describe('global search', () => {
  it('searches 300 ms after the last keystroke and opens the correlation view at the chosen alert', async () => {
    const { calls } = renderDashboard({ range: '5m', points: [], monitoring_enabled: true });
    const searchCalls = () => calls.filter((c) => c.path === '/api/operations/search');
    const alert = { id: 3, level: 'critical', title: 'CPU high', created_at: '2026-12-15T08:59:00Z' };
    // Answer routes added after the first render.
    const fetchFn = globalThis.fetch;
    globalThis.fetch = async (url, init) => {
      const u = new URL(url, 'http://console.test');
      if (u.pathname === '/api/operations/search') {
        calls.push({ path: u.pathname, query: Object.fromEntries(u.searchParams) });
        return new Response(JSON.stringify({ alerts: [alert], logs: [{ id: 9, severity: 'error', message: 'disk full', timestamp: '2026-12-15T08:58:00Z' }], total: 2 }), { status: 200 });
      }
      if (u.pathname === '/api/operations/correlate') {
        calls.push({ path: u.pathname, query: Object.fromEntries(u.searchParams) });
        return new Response(JSON.stringify({ timestamp: alert.created_at, window: '5m0s', metrics: [], logs: [], alerts: [alert], spike_metric: 'cpu' }), { status: 200 });
      }
      return fetchFn(url, init);
    };
    const box = await screen.findByPlaceholderText('Quick search across alerts and logs...');
    fireEvent.change(box, { target: { value: ' e' } });
    fireEvent.change(box, { target: { value: ' er' } });
    fireEvent.change(box, { target: { value: ' err ' } });
    expect(searchCalls()).toHaveLength(0);
    await waitFor(() => expect(searchCalls()).toHaveLength(1));
    expect(searchCalls()[0].query).toEqual({ q: 'err' });
    expect(await screen.findByText('Alert · critical')).toBeTruthy();
    expect(screen.getByText('Log · error')).toBeTruthy();
    fireEvent.click(screen.getByText('CPU high'));
    expect(await screen.findByText('Correlation View')).toBeTruthy();
    await waitFor(() => expect(calls.some((c) => c.path === '/api/operations/correlate')).toBe(true));
    expect(calls.find((c) => c.path === '/api/operations/correlate').query).toEqual({ at: alert.created_at });
    expect(await screen.findByText(/ · Spike detected: cpu$/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Close correlation view' }));
    expect(screen.queryByText('Correlation View')).toBeNull();
  });
});
