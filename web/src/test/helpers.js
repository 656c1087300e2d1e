import { vi } from 'vitest';

export function jsonResponse(status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return new Response(text, { status, headers: { 'Content-Type': 'application/json' } });
}

// A fetch stand-in answering by "METHOD /path" (query string left out);
// `routes` values are [status, body] or functions of (url, init) giving one.
// Every call is recorded in `calls` as {method, url, path, query, body, headers}.
export function stubFetch(routes) {
  const calls = [];
  const fn = vi.fn(async (url, init = {}) => {
    const method = init.method ?? 'GET';
    const u = new URL(url, 'http://console.test');
    const call = {
      method,
      url,
      path: u.pathname,
      query: Object.fromEntries(u.searchParams),
      body: init.body !== undefined ? JSON.parse(init.body) : undefined,
      headers: init.headers ?? {},
    };
    calls.push(call);
    let answer = routes[`${method} ${u.pathname}`];
    if (typeof answer === 'function') answer = answer(call);
    if (!answer) answer = [404, { error: 'not found' }];
    const [status, body] = answer;
    return jsonResponse(status, body);
  });
  vi.stubGlobal('fetch', fn);
  return calls;
}

// A WebSocket stand-in: every instance is kept in `sockets`.
export function stubWebSocket() {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.closed = false;
      sockets.push(this);
    }
    close() {
      this.closed = true;
    }
    // The server's side.
    serverOpen() {
      this.onopen?.({});
    }
    serverSend(value) {
      this.onmessage?.({ data: JSON.stringify(value) });
    }
    serverClose() {
      this.closed = true;
      this.onclose?.({});
    }
  }
  vi.stubGlobal('WebSocket', FakeSocket);
  return sockets;
}
