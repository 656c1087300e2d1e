import { useEffect, useRef, useState } from 'react';
import { getToken } from './api.js';

export const REOPEN_DELAY_MS = 3000;

// ws: or wss: (as the page), this host, /api + path, the stored token first.
export function streamUrl(path, extra = {}, loc = window.location) {
  const proto = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  let url = `${proto}//${loc.host}/api${path}?token=${encodeURIComponent(getToken() ?? '')}`;
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined || value === null || value === '') continue;
    url += `&${key}=${encodeURIComponent(value)}`;
  }
  return url;
}

// One live stream of JSON messages. It counts as connected from `open` on;
// an error closes it; a close that the console did not ask for is followed
// by a new connection 3 seconds later. close() ends it for good.
export class LiveStream {
  constructor(url, { onMessage, onStatus }, env = {}) {
    this.url = url;
    this.onMessage = onMessage;
    this.onStatus = onStatus;
    this.WebSocketImpl = env.WebSocket ?? globalThis.WebSocket;
    this.setTimer = env.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = env.clearTimeout ?? ((id) => clearTimeout(id));
    this.closed = false;
    this.socket = null;
    this.timer = null;
  }

  open() {
    if (this.closed) return;
    this.timer = null;
    let socket;
    try {
      socket = new this.WebSocketImpl(this.url);
    } catch {
      this.scheduleReopen();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket === socket) this.onStatus?.(true);
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket) return;
      let value;
      try {
        value = JSON.parse(event.data);
      } catch {
        return; // not JSON: nothing to show
      }
      this.onMessage?.(value);
    };
    socket.onerror = () => {
      try {
        socket.close();
      } catch {
        // already closing
      }
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.onStatus?.(false);
      this.scheduleReopen();
    };
  }

  scheduleReopen() {
    if (this.closed || this.timer !== null) return;
    this.timer = this.setTimer(() => this.open(), REOPEN_DELAY_MS);
  }

  close() {
    this.closed = true;
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      try {
        socket.close();
      } catch {
        // never opened
      }
    }
  }
}

// Runs a stream while `url` is set; a new url or restart key (or a null url)
// closes the old one without reopening it. Returns whether the stream is
// connected.
export function useLiveStream(url, onMessage, restartKey = '') {
  const [connected, setConnected] = useState(false);
  const handler = useRef(onMessage);
  handler.current = onMessage;
  useEffect(() => {
    setConnected(false);
    if (!url) return undefined;
    const stream = new LiveStream(url, {
      onMessage: (m) => handler.current?.(m),
      onStatus: setConnected,
    });
    stream.open();
    return () => stream.close();
  }, [url, restartKey]);
  return connected;
}

export const LOG_STREAM_KEEP = 500;

// The live log stream for one source (0 or empty: all), newest first,
// the newest 500 kept. A new source starts an empty list.
export function useLogStream(enabled, sourceId) {
  const [entries, setEntries] = useState([]);
  const url = enabled ? streamUrl('/logs/ws', sourceId ? { source_id: sourceId } : {}) : null;
  useEffect(() => setEntries([]), [url]);
  const connected = useLiveStream(url, (entry) => {
    if (!entry || typeof entry !== 'object') return;
    setEntries((list) => [entry, ...list].slice(0, LOG_STREAM_KEEP));
  });
  return { entries, connected };
}
