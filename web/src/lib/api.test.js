import { describe, expect, it, vi } from 'vitest';
import { api, download, queryString, request, TOKEN_KEY } from './api.js';
import { jsonResponse, stubFetch } from '../test/helpers.js';

describe('API access', () => {
  it('sends JSON with the stored token and returns the parsed body', async () => {
    window.localStorage.setItem(TOKEN_KEY, 'abc.def.ghi');
    const calls = stubFetch({ 'PUT /api/settings/app_name': [200, { key: 'app_name', value: 'X' }] });
    const r = await api.put('/settings/app_name', { value: 'X' });
    expect(r).toEqual({ key: 'app_name', value: 'X' });
    expect(calls[0].headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer abc.def.ghi' });
    expect(calls[0].body).toEqual({ value: 'X' });
  });

  it('sends no Authorization header without a token', async () => {
    const calls = stubFetch({ 'POST /api/login': [200, { token: 't', must_change_password: true }] });
    await api.post('/login', { username: 'admin', password: 'pw' });
    expect(calls[0].headers.Authorization).toBeUndefined();
  });

  it.each([
    ['the error text of the answer', 401, { error: 'invalid or expired token' }, 'invalid or expired token'],
    ['the status when the answer has no error', 500, {}, 'Request failed (500)'],
    ['the status when the answer is not JSON', 502, '<html>bad gateway</html>', 'Request failed (502)'],
    ['the status when error is empty', 404, { error: '' }, 'Request failed (404)'],
    ['the status when the answer is a list', 400, ['x'], 'Request failed (400)'],
    ['the rate limit message', 429, { error: 'rate limit exceeded' }, 'rate limit exceeded'],
  ])('fails with %s', async (_name, status, body, text) => {
    stubFetch({ 'GET /api/alerts': [status, body] });
    await expect(api.get('/alerts')).rejects.toThrow(text);
    await expect(api.get('/alerts')).rejects.toMatchObject({ status });
  });

  it('takes a success body that is not JSON as an empty object', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('ok', { status: 200 })));
    expect(await request('GET', '/health')).toEqual({});
  });

  it('sends only the parameters that are set', () => {
    expect(queryString({ status: 'active', level: '', q: undefined, x: null, limit: 5 })).toBe('?status=active&limit=5');
    expect(queryString({})).toBe('');
    expect(queryString({ q: 'a b&c' })).toBe('?q=a+b%26c');
  });
});

describe('downloads', () => {
  it('saves the answer under the given name with the token sent', async () => {
    window.localStorage.setItem(TOKEN_KEY, 'tok');
    const fetchFn = vi.fn(async () => new Response('a,b\n', { status: 200 }));
    vi.stubGlobal('fetch', fetchFn);
    const created = vi.fn(() => 'blob:x');
    URL.createObjectURL = created;
    URL.revokeObjectURL = vi.fn();
    let saved = null;
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function () {
      saved = { name: this.download, href: this.href };
    });
    await download('/logs/export', { format: 'csv', q: 'x' }, 'logs-export.csv', 'Export failed');
    expect(fetchFn.mock.calls[0][0]).toBe('/api/logs/export?format=csv&q=x');
    expect(fetchFn.mock.calls[0][1].headers).toEqual({ Authorization: 'Bearer tok' });
    expect(click).toHaveBeenCalledOnce();
    expect(saved).toEqual({ name: 'logs-export.csv', href: 'blob:x' });
  });

  it.each([
    ['Export failed', 500, {}, 'Export failed (500)'],
    ['Report failed', 400, { error: 'invalid report type; use health, alerts, or logs' }, 'invalid report type; use health, alerts, or logs'],
    ['Report failed', 404, 'nope', 'Report failed (404)'],
  ])('fails with the answer error or "%s (status)"', async (failure, status, body, text) => {
    vi.stubGlobal('fetch', vi.fn(async () => jsonResponse(status, body)));
    await expect(download('/reports/x', {}, 'f', failure)).rejects.toThrow(text);
  });
});
