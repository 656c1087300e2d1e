// The dashboard's widgets and the stored list of the visible ones.

export const WIDGETS_KEY = 'torvane_dashboard_widgets';

// Menu order.
export const WIDGET_MENU = [
  { id: 'health', label: 'Resource Health' },
  { id: 'alerts', label: 'Active Alerts' },
  { id: 'metrics', label: 'Metrics Explorer' },
  { id: 'timeline', label: 'Incident Timeline' },
  { id: 'live_logs', label: 'Live Logs' },
  { id: 'quick_stats', label: 'Quick Stats' },
];

// Page order.
export const WIDGET_PAGE_ORDER = ['quick_stats', 'health', 'alerts', 'metrics', 'timeline', 'live_logs'];

const ALL = WIDGET_MENU.map((w) => w.id);

// The stored list; every widget when nothing (or nothing readable) is stored.
export function loadWidgets(storage = window.localStorage) {
  let text = null;
  try {
    text = storage.getItem(WIDGETS_KEY);
  } catch {
    return [...ALL];
  }
  if (text === null) return [...ALL];
  try {
    const list = JSON.parse(text);
    if (!Array.isArray(list)) return [...ALL];
    return list.filter((id) => typeof id === 'string');
  } catch {
    return [...ALL];
  }
}

export function saveWidgets(list, storage = window.localStorage) {
  try {
    storage.setItem(WIDGETS_KEY, JSON.stringify(list));
  } catch {
    // Storage full or switched off: the choice lasts until the page is left.
  }
}

// Ticking adds the id at the end, unticking removes it.
export function toggleWidget(list, id) {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}
