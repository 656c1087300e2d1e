import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import Firewall, { needsForce } from './Firewall.jsx';
import Reports, { reportFile } from './Reports.jsx';
import { buildConfig, ChannelForm, parseConfig, thresholdInput } from './AlertSettings.jsx';
import Alerts from './Alerts.jsx';
import Logs, { investigationFile, periodRange, savedParams, searchParams, EMPTY_SEARCH } from './Logs.jsx';
import { clearedText } from './Settings.jsx';
import { processCountText } from './Applications.jsx';
import { logMessage } from '../components/LogTable.jsx';
import { stubFetch, stubWebSocket } from '../test/helpers.js';

const STATUS = {
  enabled: false,
  monitor_port: 4123,
  protected_port: 4123,
  default_inbound: 'allow',
  default_outbound: 'allow',
  rule_count: 0,
  blocked_ip_count: 0,
  iptables_ok: true,
};
const LOCKOUT =
  'Port 4123 is used by Torvane Monitor. Blocking it will lock you out of the dashboard. Set force=true to proceed anyway.';

describe('firewall', () => {
  it.each([
    [LOCKOUT, true],
    ['Port 22 is SSH. Blocking it may lock you out of the server. Set force=true to proceed anyway.', true],
    ['invalid port', false],
  ])('"%s" asks for force: %s', (text, yes) => {
    expect(needsForce(text)).toBe(yes);
  });

  it('a deny rule on the console port warns and "Force block anyway" resends with force', async () => {
    const calls = stubFetch({
      'GET /api/firewall/status': [200, STATUS],
      'GET /api/firewall/rules': [200, []],
      'GET /api/firewall/blocked-ips': [200, []],
      'GET /api/firewall/suspicious': [200, []],
      'POST /api/firewall/rules': (c) =>
        c.body.force ? [201, { id: 1, ...c.body }] : [409, { error: LOCKOUT, requires_force: true }],
    });
    render(<Firewall />);
    fireEvent.click(await screen.findByRole('tab', { name: 'Rules' }));
    expect(await screen.findByText('Port 4123 (Torvane) is protected from deny rules unless forced.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Port'), { target: { value: '4123' } });
    fireEvent.change(screen.getByLabelText('Action'), { target: { value: 'deny' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add Rule' }));
    expect(await screen.findByText(LOCKOUT)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Force block anyway' }));
    expect(await screen.findByText('Rule added')).toBeTruthy();
    const posts = calls.filter((c) => c.method === 'POST');
    expect(posts.map((p) => p.body)).toEqual([
      { port: 4123, protocol: 'tcp', direction: 'inbound', action: 'deny', comment: '', force: false },
      { port: 4123, protocol: 'tcp', direction: 'inbound', action: 'deny', comment: '', force: true },
    ]);
  });

  it('shows the overview texts and the iptables warning', async () => {
    stubFetch({
      'GET /api/firewall/status': [200, { ...STATUS, iptables_ok: false, iptables_error: 'exec: not found' }],
      'GET /api/firewall/rules': [200, []],
      'GET /api/firewall/blocked-ips': [200, []],
      'GET /api/firewall/suspicious': [200, []],
    });
    render(<Firewall />);
    expect(await screen.findByText('Firewall Disabled')).toBeTruthy();
    expect(screen.getByText('iptables unavailable (root required): exec: not found')).toBeTruthy();
    expect(screen.getByText('0 rules · 0 blocked IPs')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Enable Firewall' })).toBeTruthy();
  });

  it('a failed load shows the error of the answer', async () => {
    stubFetch({});
    render(<Firewall />);
    expect(await screen.findByText('not found')).toBeTruthy();
  });
});

describe('reports', () => {
  it('names the files; pdf is saved as html', () => {
    expect(reportFile('alerts', 'csv')).toBe('alerts-report.csv');
    expect(reportFile('health', 'pdf')).toBe('health-report.html');
  });

  it('a PDF request downloads an HTML file and says how to print it', async () => {
    const fetchFn = vi.fn(async () => new Response('<!doctype html>', { status: 200 }));
    vi.stubGlobal('fetch', fetchFn);
    URL.createObjectURL = vi.fn(() => 'blob:r');
    URL.revokeObjectURL = vi.fn();
    let name = '';
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function () {
      name = this.download;
    });
    render(<Reports />);
    fireEvent.change(screen.getByLabelText('Period:'), { target: { value: '168' } });
    fireEvent.click(screen.getByRole('button', { name: 'Log Activity Report PDF' }));
    expect(await screen.findByText('HTML report downloaded — open in browser and use Print → Save as PDF')).toBeTruthy();
    expect(fetchFn.mock.calls[0][0]).toBe('/api/reports/logs?format=pdf&hours=168');
    expect(name).toBe('logs-report.html');
  });

  it('a failed report shows "Report failed (" status ")"', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('', { status: 503 })));
    render(<Reports />);
    fireEvent.click(screen.getByRole('button', { name: 'Alert Report CSV' }));
    expect(await screen.findByText('Report failed (503)')).toBeTruthy();
  });
});

describe('alert settings', () => {
  it.each([
    ['cpu', 1, '%'],
    ['disk', 1, '%'],
    ['network', 1048576, 'bytes/s'],
    ['disk_io', 1048576, 'bytes/s'],
    ['load', 0.1, ''],
  ])('%s threshold: step %s, unit "%s"', (metric, step, unit) => {
    expect(thresholdInput(metric)).toEqual({ step, unit });
  });

  it('reads a config that does not parse as {} and defaults the SMTP port to 587', () => {
    expect(parseConfig('nope')).toEqual({});
    expect(parseConfig('[1]')).toEqual({});
    expect(JSON.parse(buildConfig('email', {}, { smtp_port: 'abc' })).smtp_port).toBe(587);
    expect(JSON.parse(buildConfig('email', {}, { smtp_port: '' })).smtp_port).toBe(587);
    expect(JSON.parse(buildConfig('email', {}, { smtp_port: '2525' })).smtp_port).toBe(2525);
  });

  it('an untouched masked field saves the mask back; an edited one saves the new value', async () => {
    const calls = stubFetch({ 'PUT /api/notifications/telegram': [200, { message: 'notification channel updated' }] });
    render(
      <ChannelForm
        channel={{ type: 'telegram', enabled: true, config: '{"bot_token":"********","chat_id":"42"}' }}
      />,
    );
    const token = screen.getByLabelText('Bot Token');
    expect(token.type).toBe('password');
    expect(token.value).toBe('********');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('Saved')).toBeTruthy();
    expect(calls[0].body).toEqual({ enabled: true, config: '{"bot_token":"********","chat_id":"42"}' });

    fireEvent.change(token, { target: { value: '123:new' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(calls).toHaveLength(2));
    expect(JSON.parse(calls[1].body.config)).toEqual({ bot_token: '123:new', chat_id: '42' });
  });

  it('the test button shows the server error', async () => {
    stubFetch({ 'POST /api/notifications/discord/test': [400, { error: 'channel is disabled' }] });
    render(<ChannelForm channel={{ type: 'discord', enabled: false, config: '' }} />);
    fireEvent.click(screen.getByRole('button', { name: 'Test' }));
    expect(await screen.findByText('channel is disabled')).toBeTruthy();
  });
});

describe('alerts', () => {
  it('lists alerts with labels and acknowledges with the typed comment', async () => {
    const alert = { id: 7, metric: 'disk_io', level: 'warning', status: 'active', title: 'Disk busy', message: 'm', created_at: '2026-12-15T08:00:00Z' };
    const calls = stubFetch({
      'GET /api/alerts': [200, { alerts: [alert], total: 1 }],
      'POST /api/alerts/7/acknowledge': [200, { message: 'alert acknowledged' }],
    });
    render(<Alerts />);
    expect(await screen.findByText('Disk busy')).toBeTruthy();
    expect(screen.getByText('Disk I/O')).toBeTruthy();
    expect(screen.getByText('Alert history and incident management — 1 total')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add comment' }));
    fireEvent.change(screen.getByPlaceholderText('Add a comment...'), { target: { value: 'on it' } });
    fireEvent.click(screen.getByRole('button', { name: 'Acknowledge' }));
    await waitFor(() => expect(calls.some((c) => c.method === 'POST')).toBe(true));
    expect(calls.find((c) => c.method === 'POST').body).toEqual({ comment: 'on it' });
  });

  it('a failed load shows "No alerts found"', async () => {
    stubFetch({ 'GET /api/alerts': [500, { error: 'failed to load alerts' }] });
    render(<Alerts />);
    expect(await screen.findByText('No alerts found')).toBeTruthy();
  });
});

describe('logs', () => {
  it('builds search parameters from the form and saved queries', () => {
    expect(searchParams({ ...EMPTY_SEARCH, q: 'x', regex: true, status_code: '500' })).toEqual({ q: 'x', regex: 'true', status_code: '500' });
    expect(savedParams({ severity: 'error', limit: 20, offset: 0 })).toEqual({ severity: 'error', limit: '20', offset: '0' });
    expect(investigationFile('Nightly  SSH\tcheck', 'csv')).toBe('nightly-ssh-check.csv');
  });

  it('sends analytics periods as UTC texts that sort with the stored times', () => {
    const now = Date.UTC(2026, 11, 15, 9, 30, 5, 250);
    expect(periodRange('1h', now)).toEqual({ from: '2026-12-15 08:30:05', to: '2026-12-15 09:30:05' });
    expect(periodRange('24h', now).from).toBe('2026-12-14 09:30:05');
    expect(periodRange('7d', now).from).toBe('2026-12-08 09:30:05');
    expect(periodRange('30d', now).from).toBe('2026-11-15 09:30:05');
    // A line stored at 08:45 of that day lies inside the last hour when compared as text.
    const stored = '2026-12-15 08:45:00.5+00:00';
    const { from, to } = periodRange('1h', now);
    expect(stored >= from && stored <= to).toBe(true);
  });

  it('writes the parsed parts before the message', () => {
    expect(logMessage({ message: 'GET /', parsed_ip: '10.0.0.1', parsed_user: 'bob', parsed_status: 500 })).toBe('10.0.0.1 [bob] 500 GET /');
    expect(logMessage({ message: 'plain' })).toBe('plain');
  });

  it('searches once on opening and a quick filter fills the form and searches', async () => {
    stubWebSocket();
    const calls = stubFetch({
      'GET /api/log-sources': [200, []],
      'GET /api/logs': [200, { logs: [], total: 0 }],
    });
    render(
      <MemoryRouter>
        <Logs />
      </MemoryRouter>,
    );
    fireEvent.click(screen.getByRole('tab', { name: 'Search' }));
    expect(await screen.findByText('0 results')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Nginx 500 errors' }));
    await waitFor(() => expect(calls.filter((c) => c.path === '/api/logs')).toHaveLength(2));
    const searches = calls.filter((c) => c.path === '/api/logs');
    expect(searches[0].query).toEqual({});
    expect(searches[1].query).toEqual({ source_type: 'nginx_access', status_code: '500' });
    expect(screen.getByLabelText('Application').value).toBe('nginx_access');
  });

  it('the live tab streams entries newest first', async () => {
    const sockets = stubWebSocket();
    stubFetch({ 'GET /api/log-sources': [200, [{ id: 3, name: 'App', type: 'custom', enabled: true }]] });
    render(<Logs />);
    await waitFor(() => expect(sockets.length).toBeGreaterThan(0));
    const s = sockets[sockets.length - 1];
    s.serverOpen();
    s.serverSend({ id: 1, source_id: 3, source_name: 'App', timestamp: '2026-12-15T09:00:00Z', severity: 'info', message: 'first' });
    s.serverSend({ id: 2, source_id: 3, source_name: 'App', timestamp: '2026-12-15T09:00:01Z', severity: 'error', message: 'second' });
    expect(await screen.findByText('second')).toBeTruthy();
    const rows = [...document.querySelectorAll('.log-table tbody tr')].map((r) => r.lastChild.textContent);
    expect(rows).toEqual(['second', 'first']);
    expect(screen.getByText('Streaming')).toBeTruthy();
    expect(screen.getByText('2 entries')).toBeTruthy();
  });
});

describe('texts', () => {
  it('counts', () => {
    expect(clearedText(1)).toBe('Cleared 1 alert');
    expect(clearedText(0)).toBe('Cleared 0 alerts');
    expect(clearedText(5)).toBe('Cleared 5 alerts');
    expect(processCountText(1)).toBe('1 process');
    expect(processCountText(3)).toBe('3 processes');
  });
});

describe('settings', () => {
  it('shows the paused state and resumes by storing "true"', async () => {
    const { AuthProvider } = await import('../lib/auth.jsx');
    const { default: Settings } = await import('./Settings.jsx');
    let rows = [
      { key: 'app_name', value: 'Torvane Monitor' },
      { key: 'live_monitoring_enabled', value: 'false' },
    ];
    const calls = stubFetch({
      'GET /api/settings': () => [200, rows],
      'PUT /api/settings/live_monitoring_enabled': (c) => {
        rows = rows.map((r) => (r.key === 'live_monitoring_enabled' ? { ...r, value: c.body.value } : r));
        return [200, { key: 'live_monitoring_enabled', value: c.body.value }];
      },
    });
    render(
      <AuthProvider>
        <Settings />
      </AuthProvider>,
    );
    expect(await screen.findByText('Paused')).toBeTruthy();
    expect(screen.getByText('live monitoring enabled')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Resume' }));
    expect(await screen.findByText('Live monitoring resumed')).toBeTruthy();
    expect(calls.find((c) => c.method === 'PUT').body).toEqual({ value: 'true' });
    expect(await screen.findByText('Active')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Pause' })).toBeTruthy();
  });

  it('refuses mismatched new passwords without sending', async () => {
    const { AuthProvider } = await import('../lib/auth.jsx');
    const { default: Settings } = await import('./Settings.jsx');
    const calls = stubFetch({ 'GET /api/settings': [200, []] });
    render(
      <AuthProvider>
        <Settings />
      </AuthProvider>,
    );
    fireEvent.change(screen.getByLabelText('Current Password'), { target: { value: 'Old-pass1' } });
    fireEvent.change(screen.getByLabelText('New Password'), { target: { value: 'New-pass12' } });
    fireEvent.change(screen.getByLabelText('Confirm New Password'), { target: { value: 'New-pass13' } });
    fireEvent.click(screen.getByRole('button', { name: 'Change Password' }));
    expect(await screen.findByText('New passwords do not match')).toBeTruthy();
    expect(calls.some((c) => c.path === '/api/change-password')).toBe(false);
  });
});
