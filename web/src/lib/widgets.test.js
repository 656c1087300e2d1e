import { describe, expect, it } from 'vitest';
import { loadWidgets, saveWidgets, toggleWidget, WIDGETS_KEY } from './widgets.js';

const ALL = ['health', 'alerts', 'metrics', 'timeline', 'live_logs', 'quick_stats'];

describe('widget list', () => {
  it('shows all six when nothing is stored or the stored text is unreadable', () => {
    expect(loadWidgets()).toEqual(ALL);
    window.localStorage.setItem(WIDGETS_KEY, '{bad');
    expect(loadWidgets()).toEqual(ALL);
    window.localStorage.setItem(WIDGETS_KEY, '{"a":1}');
    expect(loadWidgets()).toEqual(ALL);
  });

  it('keeps an empty list as empty', () => {
    saveWidgets([]);
    expect(window.localStorage.getItem(WIDGETS_KEY)).toBe('[]');
    expect(loadWidgets()).toEqual([]);
  });

  it('ticking appends at the end, unticking removes', () => {
    let list = ['metrics', 'health'];
    list = toggleWidget(list, 'quick_stats');
    expect(list).toEqual(['metrics', 'health', 'quick_stats']);
    list = toggleWidget(list, 'metrics');
    expect(list).toEqual(['health', 'quick_stats']);
    saveWidgets(list);
    expect(loadWidgets()).toEqual(['health', 'quick_stats']);
  });
});
