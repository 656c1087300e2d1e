import { describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { LiveStream, REOPEN_DELAY_MS, streamUrl, useLiveStream } from './stream.js';
import { TOKEN_KEY } from './api.js';
import { stubWebSocket } from '../test/helpers.js';

function makeStream(onMessage = () => {}, onStatus = () => {}) {
  const sockets = stubWebSocket();
  const stream = new LiveStream('ws://h/api/metrics/ws?token=t', { onMessage, onStatus });
  return { sockets, stream };
}

describe('live stream', () => {
  it('counts as connected on open and hands over parsed messages', () => {
    const messages = [];
    const statuses = [];
    const { sockets, stream } = makeStream((m) => messages.push(m), (s) => statuses.push(s));
    stream.open();
    sockets[0].serverOpen();
    sockets[0].serverSend({ cpu_percent: 5 });
    sockets[0].onmessage({ data: 'not json' });
    expect(statuses).toEqual([true]);
    expect(messages).toEqual([{ cpu_percent: 5 }]);
    stream.close();
  });

  it('reopens 3 seconds after the server closed it, not earlier', () => {
    vi.useFakeTimers();
    try {
      const statuses = [];
      const { sockets, stream } = makeStream(undefined, (s) => statuses.push(s));
      stream.open();
      sockets[0].serverOpen();
      sockets[0].serverClose();
      expect(statuses).toEqual([true, false]);
      vi.advanceTimersByTime(REOPEN_DELAY_MS - 1);
      expect(sockets).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(sockets).toHaveLength(2);
      expect(sockets[1].url).toBe(sockets[0].url);
      stream.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it('closes on error and then reopens', () => {
    vi.useFakeTimers();
    try {
      const { sockets, stream } = makeStream();
      stream.open();
      sockets[0].onerror({});
      expect(sockets[0].closed).toBe(true);
      sockets[0].serverClose();
      vi.advanceTimersByTime(REOPEN_DELAY_MS);
      expect(sockets).toHaveLength(2);
      stream.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it('is not reopened after the console closed it, also with a reopen pending', () => {
    vi.useFakeTimers();
    try {
      const { sockets, stream } = makeStream();
      stream.open();
      stream.close();
      expect(sockets[0].closed).toBe(true);
      sockets[0].onclose?.({});
      vi.advanceTimersByTime(10 * REOPEN_DELAY_MS);
      expect(sockets).toHaveLength(1);

      const second = makeStream();
      second.stream.open();
      second.sockets[0].serverClose();
      second.stream.close();
      vi.advanceTimersByTime(10 * REOPEN_DELAY_MS);
      expect(second.sockets).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('builds the address from the page: wss under https, the token and the source', () => {
    window.localStorage.setItem(TOKEN_KEY, 'a.b.c');
    expect(streamUrl('/metrics/ws', {}, { protocol: 'http:', host: 'srv:1987' })).toBe('ws://srv:1987/api/metrics/ws?token=a.b.c');
    expect(streamUrl('/logs/ws', { source_id: 4 }, { protocol: 'https:', host: 'srv' })).toBe(
      'wss://srv/api/logs/ws?token=a.b.c&source_id=4',
    );
  });

  it('the hook keeps one stream per address and closes it when the address changes', () => {
    const sockets = stubWebSocket();
    function Probe({ url, k }) {
      useLiveStream(url, () => {}, k);
      return null;
    }
    const { rerender, unmount } = render(<Probe url="ws://h/a" k="5m" />);
    rerender(<Probe url="ws://h/a" k="1m" />);
    rerender(<Probe url="ws://h/a" k="1h" />);
    expect(sockets.filter((s) => !s.closed)).toHaveLength(1);
    rerender(<Probe url={null} k="1h" />);
    expect(sockets.filter((s) => !s.closed)).toHaveLength(0);
    act(() => unmount());
    expect(sockets).toHaveLength(3);
  });
});
