import { describe, expect, it } from 'vitest';
import { diskAxisEnd, formatBytes, formatPercent, formatRate, formatUptime, niceCeil, thinPoints } from './format.js';

describe('number formats', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [1.25 * 1024 ** 3, '1.3 GB'],
    [2 * 1024 ** 4, '2 TB'],
    [3 * 1024 ** 5, '3072 TB'],
    [-5, '0 B'],
    [undefined, '0 B'],
  ])('bytes %s → %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it('rates are bytes per second', () => {
    expect(formatRate(0)).toBe('0 B/s');
    expect(formatRate(2560)).toBe('2.5 KB/s');
  });

  it.each([
    [50, 200, '25.0%'],
    [1, 3, '33.3%'],
    [5, 0, '0%'],
    [0, 10, '0.0%'],
  ])('percent %s of %s → %s', (part, total, text) => {
    expect(formatPercent(part, total)).toBe(text);
  });

  it.each([
    [0, '0m'],
    [59, '0m'],
    [61, '1m'],
    [3600, '1h 0m'],
    [3 * 3600 + 25 * 60, '3h 25m'],
    [86400, '1d 0h 0m'],
    [2 * 86400 + 5 * 3600 + 7 * 60 + 30, '2d 5h 7m'],
  ])('uptime %s s → %s', (s, text) => {
    expect(formatUptime(s)).toBe(text);
  });
});

describe('Disk I/O axis', () => {
  it('rounds up to 1, 2, 5 or 10 times a power of ten', () => {
    expect(niceCeil(1.15)).toBe(2);
    expect(niceCeil(2)).toBe(2);
    expect(niceCeil(2.3)).toBe(5);
    expect(niceCeil(5.75)).toBe(10);
    expect(niceCeil(0.023)).toBeCloseTo(0.05);
    expect(niceCeil(115)).toBe(200);
  });

  it('starts at 1 and only grows once the largest value reaches the end', () => {
    let end = diskAxisEnd(1, 0);
    expect(end).toBe(1);
    end = diskAxisEnd(end, 0.99);
    expect(end).toBe(1);
    end = diskAxisEnd(end, 1);
    expect(end).toBe(2);
    end = diskAxisEnd(end, 4.5);
    expect(end).toBe(10);
    end = diskAxisEnd(end, 0.1);
    expect(end).toBe(10);
    end = diskAxisEnd(end, 10);
    expect(end).toBe(20);
  });

  it('thins long point lists and keeps the last point', () => {
    const pts = Array.from({ length: 1000 }, (_, i) => i);
    const thin = thinPoints(pts, 240);
    expect(thin.length).toBeLessThanOrEqual(241);
    expect(thin[thin.length - 1]).toBe(999);
    expect(thinPoints([1, 2], 240)).toEqual([1, 2]);
  });
});
