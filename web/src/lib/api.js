// Every call the console makes goes through here: same origin, under /api,
// JSON both ways, the stored bearer token attached when there is one.

export const TOKEN_KEY = 'torvane_token';

export function getToken() {
  try {
    return window.localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function setToken(token) {
  window.localStorage.setItem(TOKEN_KEY, token);
}

export function clearToken() {
  try {
    window.localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage switched off: nothing was stored either.
  }
}

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// "?a=1&b=x" from the parameters that are set; undefined, null and "" are left out.
export function queryString(params) {
  if (!params) return '';
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === '') continue;
    search.append(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}

function headers() {
  const h = { 'Content-Type': 'application/json' };
  const token = getToken();
  if (token) h.Authorization = `Bearer ${token}`;
  return h;
}

// A body that is not JSON (or JSON that is not an object) counts as {}.
async function readBody(res) {
  try {
    const text = await res.text();
    const value = text ? JSON.parse(text) : {};
    return value !== null && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

function errorText(body) {
  return body && !Array.isArray(body) && typeof body.error === 'string' && body.error !== ''
    ? body.error
    : '';
}

export async function request(method, path, body) {
  const init = { method, headers: headers() };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(`/api${path}`, init);
  const data = await readBody(res);
  if (!res.ok) {
    throw new ApiError(errorText(data) || `Request failed (${res.status})`, res.status);
  }
  return data;
}

export const api = {
  get: (path, params) => request('GET', path + queryString(params)),
  post: (path, body = {}) => request('POST', path, body),
  put: (path, body = {}) => request('PUT', path, body),
  del: (path) => request('DELETE', path),
};

// Fetches a file with the token and hands it to the browser as a download
// named `filename`. `failure` is the text used when the answer carries no
// error of its own ("Export failed", "Report failed").
export async function download(path, params, filename, failure) {
  const h = {};
  const token = getToken();
  if (token) h.Authorization = `Bearer ${token}`;
  const res = await fetch(`/api${path}${queryString(params)}`, { headers: h });
  if (!res.ok) {
    const data = await readBody(res);
    throw new ApiError(errorText(data) || `${failure} (${res.status})`, res.status);
  }
  const blob = await res.blob();
  saveBlob(blob, filename);
}

export function saveBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // Revoked on the next turn: some browsers read the address after click() returns.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
