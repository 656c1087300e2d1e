import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { AppRoutes } from './App.jsx';
import { AuthProvider, guardTarget } from './lib/auth.jsx';
import { TOKEN_KEY } from './lib/api.js';
import { stubFetch, stubWebSocket } from './test/helpers.js';

const ME = { id: 1, username: 'admin', must_change_password: false, created_at: '2026-01-01T00:00:00Z', settings: [] };

function renderAt(path) {
  return render(
    <AuthProvider>
      <MemoryRouter initialEntries={[path]}>
        <AppRoutes />
      </MemoryRouter>
    </AuthProvider>,
  );
}

describe('guards', () => {
  const out = { user: null, loading: false };
  const forced = { user: { must_change_password: true }, loading: false };
  const normal = { user: { must_change_password: false }, loading: false };
  it.each([
    ['login', out, null],
    ['login', forced, '/change-password'],
    ['login', normal, '/dashboard'],
    ['change-password', out, '/login'],
    ['change-password', forced, null],
    ['change-password', normal, '/dashboard'],
    ['frame', out, '/login'],
    ['frame', forced, '/change-password'],
    ['frame', normal, null],
    ['frame', { user: null, loading: true }, 'wait'],
  ])('%s with %o → %s', (kind, state, target) => {
    expect(guardTarget(kind, state)).toBe(target);
  });
});

describe('shell', () => {
  it('sends a visitor without a token from /dashboard/logs to the sign-in page', async () => {
    const calls = stubFetch({});
    renderAt('/dashboard/logs');
    expect(await screen.findByRole('heading', { name: 'Sign in' })).toBeTruthy();
    expect(screen.getByText('Server monitoring & log analysis')).toBeTruthy();
    expect(screen.getByText('Enter your credentials to access the dashboard')).toBeTruthy();
    expect(calls).toHaveLength(0);
  });

  it('drops a stored token the server refuses and shows the sign-in page', async () => {
    window.localStorage.setItem(TOKEN_KEY, 'stale');
    stubFetch({ 'GET /api/me': [401, { error: 'invalid or expired token' }] });
    renderAt('/dashboard');
    expect(await screen.findByRole('heading', { name: 'Sign in' })).toBeTruthy();
    expect(window.localStorage.getItem(TOKEN_KEY)).toBeNull();
  });

  it('signs in with the seeded account, lands on the forced change, refuses a mismatch', async () => {
    let me = { ...ME, must_change_password: true };
    const calls = stubFetch({
      'POST /api/login': [200, { token: 'tok', must_change_password: true }],
      'GET /api/me': () => [200, me],
    });
    renderAt('/login');
    fireEvent.change(await screen.findByLabelText('Username'), { target: { value: 'admin' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'first-pass' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('heading', { name: 'Change Password' })).toBeTruthy();
    expect(window.localStorage.getItem(TOKEN_KEY)).toBe('tok');
    expect(calls[0].body).toEqual({ username: 'admin', password: 'first-pass' });
    expect(screen.getByText('Min 8 characters with uppercase, lowercase, and a number')).toBeTruthy();

    fireEvent.change(screen.getByLabelText('Current Password'), { target: { value: 'first-pass' } });
    fireEvent.change(screen.getByLabelText('New Password'), { target: { value: 'Secret123' } });
    fireEvent.change(screen.getByLabelText('Confirm New Password'), { target: { value: 'Secret124' } });
    fireEvent.click(screen.getByRole('button', { name: 'Update Password' }));
    expect(await screen.findByText('New passwords do not match')).toBeTruthy();
    expect(calls.filter((c) => c.path === '/api/change-password')).toHaveLength(0);
  });

  it('shows the server message when sign-in fails', async () => {
    stubFetch({ 'POST /api/login': [401, { error: 'invalid username or password' }] });
    renderAt('/login');
    fireEvent.change(await screen.findByLabelText('Username'), { target: { value: 'admin' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByText('invalid username or password')).toBeTruthy();
  });

  it('after the change goes to the dashboard in the frame with the sidebar in order', { timeout: 30000 }, async () => {
    window.localStorage.setItem(TOKEN_KEY, 'tok');
    let me = { ...ME, must_change_password: true };
    stubWebSocket();
    stubFetch({
      'GET /api/me': () => [200, me],
      'POST /api/change-password': () => {
        me = { ...me, must_change_password: false };
        return [200, { message: 'password changed successfully' }];
      },
      'GET /api/metrics/history': [200, { range: '5m', points: [], monitoring_enabled: true }],
    });
    renderAt('/change-password');
    fireEvent.change(await screen.findByLabelText('Current Password'), { target: { value: 'first-pass' } });
    fireEvent.change(screen.getByLabelText('New Password'), { target: { value: 'Secret123' } });
    fireEvent.change(screen.getByLabelText('Confirm New Password'), { target: { value: 'Secret123' } });
    fireEvent.click(screen.getByRole('button', { name: 'Update Password' }));
    expect(await screen.findByText('Unified operations dashboard', {}, { timeout: 15000 })).toBeTruthy();
    const nav = screen.getByRole('navigation', { name: 'Main' });
    const labels = [...nav.querySelectorAll('a')].map((a) => a.textContent);
    expect(labels).toEqual(['Dashboard', 'Applications', 'Firewall', 'Logs', 'Alerts', 'Reports', 'Alert Settings', 'Settings']);
    expect(screen.getByText('v1.0.0')).toBeTruthy();
    expect(screen.getByText('Administrator')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: /Sign out/ }));
    await waitFor(() => expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy());
    expect(window.localStorage.getItem(TOKEN_KEY)).toBeNull();
  });
});
