import { useCallback, useEffect, useRef, useState } from 'react';
import { usePoll } from '../lib/poll.js';
import { Bell, FileText, LayoutGrid, Search } from 'lucide-react';
import { api } from '../lib/api.js';
import { settingOf, useAuth } from '../lib/auth.jsx';
import { streamUrl, useLiveStream, useLogStream } from '../lib/stream.js';
import { formatClock, formatTime } from '../lib/format.js';
import { loadWidgets, saveWidgets, toggleWidget, WIDGET_MENU, WIDGET_PAGE_ORDER } from '../lib/widgets.js';
import { Badge, Card, Message, toneOf } from '../components/ui.jsx';
import MetricCards from '../components/MetricCards.jsx';
import Correlation from '../components/Correlation.jsx';

export const RANGES = [
  { id: '1m', label: '1 min' },
  { id: '5m', label: '5 min' },
  { id: '1h', label: '1 hour' },
  { id: '24h', label: '24 hours' },
];

const LIVE_KEEP = 120;
const LIVE_CHART = 60;
const OVERVIEW_EVERY_MS = 15000;
const HISTORY_EVERY_MS = 10000;
const ACTIVE_ALERTS_EVERY_MS = 5000;
const SEARCH_DELAY_MS = 300;
const SEARCH_CLOSE_MS = 200;

export function statusBadge(monitoring, connected) {
  if (!monitoring) return 'Paused';
  return connected ? 'Live' : 'Reconnecting';
}

// The metrics of the dashboard: history of the chosen range, the latest
// snapshot, and the stream while monitoring is on.
export function useDashboardMetrics(range) {
  const [points, setPoints] = useState([]);
  const [current, setCurrent] = useState(null);
  const [monitoring, setMonitoring] = useState(true);
  // The stream waits for the first history answer, so that a paused server
  // never sees a stream opened and closed again.
  const [checked, setChecked] = useState(false);
  const live = useRef([]);
  const rangeRef = useRef(range);
  rangeRef.current = range;

  useEffect(() => {
    let stale = false;
    const load = async () => {
      try {
        const h = await api.get('/metrics/history', { range });
        if (stale) return;
        setMonitoring(h.monitoring_enabled !== false);
        if (h.current) setCurrent(h.current);
        if (range === '1m' && live.current.length > 0) setPoints([...live.current]);
        else setPoints(Array.isArray(h.points) ? h.points : []);
      } catch {
        if (!stale) setPoints([...live.current]);
      }
      if (!stale) setChecked(true);
    };
    load();
    const id = setInterval(load, HISTORY_EVERY_MS);
    return () => {
      stale = true;
      clearInterval(id);
    };
  }, [range]);

  const onSnapshot = useCallback((snap) => {
    if (!snap || typeof snap !== 'object') return;
    const list = live.current;
    // A reopened stream starts with the latest snapshot, which may be one
    // already kept: it is not counted twice.
    if (list.length > 0 && list[list.length - 1].timestamp === snap.timestamp) return;
    list.push(snap);
    if (list.length > LIVE_KEEP) list.splice(0, list.length - LIVE_KEEP);
    setCurrent(snap);
    if (rangeRef.current === '1m') setPoints(list.slice(-LIVE_CHART));
  }, []);

  // The stream closes and reopens when the range changes or monitoring stops.
  const url = checked && monitoring ? streamUrl('/metrics/ws') : null;
  const connected = useLiveStream(url, onSnapshot, range);
  return { points, current, monitoring, connected };
}

function WidgetsMenu({ widgets, onChange }) {
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const close = (e) => {
      if (box.current && !box.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [open]);
  return (
    <div className="menu" ref={box} onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}>
      <button type="button" className="btn" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <LayoutGrid size={16} aria-hidden="true" /> Widgets
      </button>
      {open && (
        <div className="menu-pop" role="group" aria-label="Widgets">
          {WIDGET_MENU.map((w) => (
            <label key={w.id} className="check">
              <input
                type="checkbox"
                checked={widgets.includes(w.id)}
                onChange={() => onChange(toggleWidget(widgets, w.id))}
              />
              {w.label}
            </label>
          ))}
        </div>
      )}
    </div>
  );
}

function GlobalSearch({ onPick }) {
  const [text, setText] = useState('');
  const [result, setResult] = useState(null);
  const [open, setOpen] = useState(false);
  const closeTimer = useRef(null);

  useEffect(() => {
    const q = text.trim();
    if (!q) {
      setResult(null);
      setOpen(false);
      return undefined;
    }
    let stale = false;
    const id = setTimeout(async () => {
      try {
        const r = await api.get('/operations/search', { q });
        if (stale) return;
        setResult(r);
        setOpen((r.total ?? 0) > 0);
      } catch {
        if (!stale) setOpen(false);
      }
    }, SEARCH_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(id);
    };
  }, [text]);

  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const pick = (at) => {
    setOpen(false);
    onPick(at);
  };

  return (
    <div className="global-search">
      <Search size={16} className="search-icon" aria-hidden="true" />
      <input
        type="search"
        aria-label="Quick search"
        placeholder="Quick search across alerts and logs..."
        value={text}
        onChange={(e) => setText(e.target.value)}
        onFocus={() => result && (result.total ?? 0) > 0 && setOpen(true)}
        onBlur={() => {
          closeTimer.current = setTimeout(() => setOpen(false), SEARCH_CLOSE_MS);
        }}
      />
      {open && result && (
        <ul className="search-results" role="listbox">
          {(result.alerts ?? []).map((a) => (
            <li key={`a-${a.id}`}>
              <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => pick(a.created_at)}>
                <span className={`sev sev-${toneOf(a.level)}`}>Alert · {a.level}</span> {a.title}
              </button>
            </li>
          ))}
          {(result.logs ?? []).map((l, i) => (
            <li key={`l-${l.id}-${i}`}>
              <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => pick(l.timestamp)}>
                <span className={`sev sev-${toneOf(l.severity)}`}>Log · {l.severity}</span> {l.message}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function QuickStats({ overview, pointCount, range }) {
  const o = overview ?? {};
  return (
    <div className="tiles">
      <div className="tile">
        <div className="tile-label">Active Alerts</div>
        <div className="tile-value">{o.active_alerts ?? 0}</div>
        <div className="tile-sub muted">{o.critical_alerts ?? 0} critical</div>
      </div>
      <div className="tile">
        <div className="tile-label">Logs (24h)</div>
        <div className="tile-value">{o.logs_last_24h ?? 0}</div>
        <div className="tile-sub muted">{o.critical_logs_24h ?? 0} errors</div>
      </div>
      <div className="tile">
        <div className="tile-label">Warning Alerts</div>
        <div className="tile-value">{o.warning_alerts ?? 0}</div>
      </div>
      <div className="tile">
        <div className="tile-label">Data Points</div>
        <div className="tile-value">{pointCount}</div>
        <div className="tile-sub muted">{RANGES.find((r) => r.id === range)?.label ?? range}</div>
      </div>
    </div>
  );
}

function ResourceHealth({ items }) {
  return (
    <Card title="Resource Health">
      {items.length === 0 ? (
        <p className="empty">Collecting data...</p>
      ) : (
        <div className="health-grid">
          {items.map((h) => (
            <div key={h.name} className={`health health-${toneOf(h.status)}`}>
              <div className="health-head">
                <span>{h.name}</span>
                <Badge tone={toneOf(h.status)}>{h.status}</Badge>
              </div>
              <div className="health-value">{h.value}</div>
              {h.detail && <div className="muted small">{h.detail}</div>}
            </div>
          ))}
        </div>
      )}
    </Card>
  );
}

export function ActiveAlertsWidget() {
  const [alerts, setAlerts] = useState(null);
  const [error, setError] = useState('');
  usePoll(
    async () => {
      try {
        const list = await api.get('/alerts/active');
        setAlerts(Array.isArray(list) ? list : []);
      } catch {
        // The last list stays.
      }
    },
    ACTIVE_ALERTS_EVERY_MS,
    [],
  );
  if (!alerts || alerts.length === 0) return null;
  const ack = async (id) => {
    setError('');
    try {
      await api.post(`/alerts/${id}/acknowledge`, { comment: '' });
      setAlerts((list) => list.filter((a) => a.id !== id));
    } catch (err) {
      setError(err.message);
    }
  };
  return (
    <Card title={`Active Alerts (${alerts.length})`}>
      <Message kind="error">{error}</Message>
      <ul className="plain alert-list">
        {alerts.map((a) => (
          <li key={a.id} className={`alert-row border-${toneOf(a.level)}`}>
            <div>
              <Badge tone={toneOf(a.level)}>{a.level}</Badge> <strong>{a.title}</strong>
              <div className="muted small">{a.message}</div>
              {a.comment && <div className="small">{a.comment}</div>}
            </div>
            {a.status === 'active' ? (
              <button type="button" className="btn btn-small" onClick={() => ack(a.id)}>
                Acknowledge
              </button>
            ) : (
              <span className="muted small">Ack&apos;d</span>
            )}
          </li>
        ))}
      </ul>
    </Card>
  );
}

function Timeline({ overview, onPick }) {
  const [fallback, setFallback] = useState([]);
  const loaded = Boolean(overview);
  useEffect(() => {
    if (loaded) return undefined;
    let stale = false;
    api
      .get('/operations/timeline', { limit: 30 })
      .then((list) => !stale && setFallback(Array.isArray(list) ? list : []))
      .catch(() => {});
    return () => {
      stale = true;
    };
  }, [loaded]);
  const events = loaded ? overview.recent_events ?? [] : fallback;
  return (
    <Card title="Incident Timeline">
      {events.length === 0 ? (
        <p className="empty">No incidents in the selected period.</p>
      ) : (
        <ul className="plain timeline">
          {events.map((e) => (
            <li key={e.id}>
              <button type="button" className="timeline-item" onClick={() => onPick(e.timestamp)}>
                {e.type === 'alert' ? <Bell size={16} aria-label="Alert" /> : <FileText size={16} aria-label="Log" />}
                <span className={`sev sev-${toneOf(e.severity)}`}>{e.severity}</span>
                <span className="muted small nowrap">{formatTime(e.timestamp)}</span>
                {e.source && <span className="muted small">{e.source}</span>}
                <span className="timeline-title">{e.title}</span>
                {e.message && e.message !== e.title && <span className="muted small block">{e.message}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function LiveLogs() {
  const { entries, connected } = useLogStream(true, 0);
  return (
    <Card title="Live Logs" actions={<Badge tone={connected ? 'healthy' : 'warning'}>{connected ? 'Live' : 'Reconnecting'}</Badge>}>
      {entries.length === 0 ? (
        <p className="empty">Waiting for log entries...</p>
      ) : (
        <ul className="plain live-logs mono small">
          {entries.slice(0, 15).map((e, i) => (
            <li key={`${e.id}-${i}`}>
              <span className="muted">{formatClock(e.timestamp)}</span>{' '}
              <span className={`sev sev-${toneOf(e.severity)}`}>{String(e.severity ?? '').slice(0, 4)}</span>{' '}
              {e.message}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export default function Dashboard() {
  const { user } = useAuth();
  const [range, setRange] = useState('5m');
  const [widgets, setWidgets] = useState(() => loadWidgets());
  const [overview, setOverview] = useState(null);
  const [moment, setMoment] = useState(null);
  const { points, current, monitoring, connected } = useDashboardMetrics(range);

  usePoll(
    async () => {
      try {
        setOverview(await api.get('/operations/overview'));
      } catch {
        // The last overview stays.
      }
    },
    OVERVIEW_EVERY_MS,
    [],
  );

  const changeWidgets = (list) => {
    setWidgets(list);
    saveWidgets(list);
  };

  const badge = statusBadge(monitoring, connected);
  const shown = (id) => widgets.includes(id);

  const blocks = {
    quick_stats: <QuickStats overview={overview} pointCount={points.length} range={range} />,
    health: <ResourceHealth items={overview?.health_summary ?? []} />,
    alerts: <ActiveAlertsWidget />,
    metrics: (
      <Card title="Historical Metrics">
        <MetricCards current={current} points={points} />
        {points.length === 0 && <p className="empty">Collecting data...</p>}
      </Card>
    ),
    timeline: <Timeline overview={overview} onPick={setMoment} />,
    live_logs: <LiveLogs />,
  };

  return (
    <div className="page dashboard">
      <header className="page-header">
        <div>
          <h1>{settingOf(user, 'app_name', 'Torvane Monitor')}</h1>
          <p className="muted">Unified operations dashboard</p>
        </div>
        <div className="page-actions">
          <WidgetsMenu widgets={widgets} onChange={changeWidgets} />
          <Badge tone={badge === 'Live' ? 'healthy' : badge === 'Paused' ? 'info' : 'warning'}>
            <span className="status-dot" aria-hidden="true" />
            {badge}
          </Badge>
          <div className="range-buttons" role="group" aria-label="Range">
            {RANGES.map((r) => (
              <button
                key={r.id}
                type="button"
                className={r.id === range ? 'btn btn-small active' : 'btn btn-small'}
                aria-pressed={r.id === range}
                onClick={() => setRange(r.id)}
              >
                {r.label}
              </button>
            ))}
          </div>
        </div>
      </header>
      <GlobalSearch onPick={setMoment} />
      {!monitoring && (
        <Message kind="warning">Live monitoring is paused. Showing last collected data. Resume in Settings.</Message>
      )}
      {moment && <Correlation at={moment} onClose={() => setMoment(null)} />}
      {WIDGET_PAGE_ORDER.filter(shown).map((id) => (
        <div key={id} className="widget" data-widget={id}>
          {blocks[id]}
        </div>
      ))}
    </div>
  );
}
