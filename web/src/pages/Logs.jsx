import { useCallback, useEffect, useState } from 'react';
import { Download, Play, RefreshCw, Trash } from 'lucide-react';
import { Area, AreaChart, Bar, BarChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { api, download } from '../lib/api.js';
import { formatTime } from '../lib/format.js';
import { useLogStream } from '../lib/stream.js';
import { Badge, Card, Message, PageHeader, Tabs } from '../components/ui.jsx';
import LogTable from '../components/LogTable.jsx';

const TABS = [
  { id: 'live', label: 'Live Stream' },
  { id: 'search', label: 'Search' },
  { id: 'analytics', label: 'Analytics' },
  { id: 'investigations', label: 'Investigations' },
  { id: 'sources', label: 'Sources' },
];

export const QUICK_FILTERS = [
  { label: 'Failed SSH logins', params: { q: 'Failed password', source_type: 'auth' } },
  { label: 'Auth failures', params: { q: 'authentication failure', source_type: 'auth' } },
  { label: 'Nginx 500 errors', params: { source_type: 'nginx_access', status_code: '500' } },
  { label: 'Nginx errors', params: { source_type: 'nginx_error', severity: 'error' } },
  { label: 'MySQL errors', params: { source_type: 'mysql', severity: 'error' } },
  { label: 'Critical events', params: { severity: 'critical' } },
];

const APP_TYPES = [
  ['auth', 'Auth / SSH'],
  ['syslog', 'syslog'],
  ['nginx_access', 'nginx_access'],
  ['nginx_error', 'nginx_error'],
  ['apache_access', 'apache_access'],
  ['apache_error', 'apache_error'],
  ['mysql', 'mysql'],
  ['postgresql', 'postgresql'],
  ['journalctl', 'journalctl'],
  ['custom', 'custom'],
];

export const EMPTY_SEARCH = {
  q: '',
  regex: false,
  ip: '',
  username: '',
  status_code: '',
  severity: '',
  source_id: '',
  source_type: '',
  from: '',
  to: '',
  time_from: '',
  time_to: '',
};

// The query parameters of a search form (only the ones that are set).
export function searchParams(form) {
  const p = {};
  for (const key of Object.keys(EMPTY_SEARCH)) {
    if (key === 'regex') {
      if (form.regex) p.regex = 'true';
    } else if (form[key] !== undefined && form[key] !== null && String(form[key]) !== '') {
      p[key] = String(form[key]);
    }
  }
  return p;
}

// The parameters of a saved query object: the search keys plus limit and offset.
export function savedParams(query) {
  const p = searchParams({ ...EMPTY_SEARCH, ...query, regex: query.regex === true || query.regex === 'true' });
  for (const key of ['limit', 'offset']) {
    if (query[key] !== undefined && query[key] !== null && query[key] !== '') p[key] = String(query[key]);
  }
  return p;
}

// "Nightly SSH  check" → "nightly-ssh-check.csv"
export function investigationFile(name, format) {
  return `${String(name).toLowerCase().replace(/\s+/g, '-')}.${format}`;
}

export const PERIODS = [
  { id: '1h', label: 'Last hour', ms: 3600e3 },
  { id: '24h', label: 'Last 24 hours', ms: 86400e3 },
  { id: '7d', label: 'Last 7 days', ms: 7 * 86400e3 },
  { id: '30d', label: 'Last 30 days', ms: 30 * 86400e3 },
];

// UTC as "YYYY-MM-DD HH:MM:SS". The server compares the bounds as text with
// its stored times, which have a blank between date and time: a "T" there
// would sort after every time of the same day and leave "Last hour" empty.
export function utcText(ms) {
  return new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
}

export function periodRange(id, now = Date.now()) {
  const p = PERIODS.find((x) => x.id === id) ?? PERIODS[1];
  return { from: utcText(now - p.ms), to: utcText(now) };
}

function SourceSelect({ id, sources, value, onChange, label = 'Source' }) {
  return (
    <select id={id} aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">All sources</option>
      {sources.map((s) => (
        <option key={s.id} value={String(s.id)}>
          {s.name}
        </option>
      ))}
    </select>
  );
}

function LiveTab({ sources }) {
  const [sourceId, setSourceId] = useState('');
  const { entries, connected } = useLogStream(true, sourceId);
  return (
    <Card>
      <div className="row">
        <SourceSelect id="live-source" sources={sources.filter((s) => s.enabled)} value={sourceId} onChange={setSourceId} />
        <Badge tone={connected ? 'healthy' : 'warning'}>{connected ? 'Streaming' : 'Reconnecting'}</Badge>
        <span className="muted small">{entries.length} entries</span>
      </div>
      <LogTable entries={entries} />
    </Card>
  );
}

function exportFailed(err) {
  window.alert(err?.message ?? String(err));
}

function SearchTab({ sources }) {
  const [form, setForm] = useState(EMPTY_SEARCH);
  const [submitted, setSubmitted] = useState({});
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');

  const run = useCallback(async (params) => {
    setSubmitted(params);
    setError('');
    try {
      const r = await api.get('/logs', params);
      setResult({ logs: Array.isArray(r.logs) ? r.logs : [], total: r.total ?? 0 });
    } catch (err) {
      setError(err.message);
      setResult(null);
    }
  }, []);

  useEffect(() => {
    run({});
  }, [run]);

  const set = (k) => (e) => setForm({ ...form, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });
  const chip = (params) => {
    const next = { ...EMPTY_SEARCH, ...params };
    setForm(next);
    run(searchParams(next));
  };
  const exportAs = (format) =>
    download('/logs/export', { ...submitted, format }, `logs-export.${format}`, 'Export failed').catch(exportFailed);

  return (
    <>
      <div className="chips">
        {QUICK_FILTERS.map((c) => (
          <button key={c.label} type="button" className="chip" onClick={() => chip(c.params)}>
            {c.label}
          </button>
        ))}
      </div>
      <Card>
        <form
          className="search-form"
          onSubmit={(e) => {
            e.preventDefault();
            run(searchParams(form));
          }}
        >
          <div className="row">
            <input
              className="grow"
              aria-label="Keyword"
              placeholder="Keyword or regex pattern..."
              value={form.q}
              onChange={set('q')}
            />
            <label className="check">
              <input type="checkbox" checked={form.regex} onChange={set('regex')} /> Regex
            </label>
          </div>
          <div className="form-grid">
            <div className="field">
              <label htmlFor="s-ip">IP address</label>
              <input id="s-ip" value={form.ip} onChange={set('ip')} />
            </div>
            <div className="field">
              <label htmlFor="s-user">Username</label>
              <input id="s-user" value={form.username} onChange={set('username')} />
            </div>
            <div className="field">
              <label htmlFor="s-status">Status code</label>
              <input id="s-status" type="number" value={form.status_code} onChange={set('status_code')} />
            </div>
            <div className="field">
              <label htmlFor="s-severity">Severity</label>
              <select id="s-severity" value={form.severity} onChange={set('severity')}>
                <option value="">All severities</option>
                <option value="critical">Critical</option>
                <option value="error">Error</option>
                <option value="warning">Warning</option>
                <option value="info">Info</option>
                <option value="debug">Debug</option>
              </select>
            </div>
            <div className="field">
              <label htmlFor="s-source">Source</label>
              <SourceSelect
                id="s-source"
                sources={sources}
                value={form.source_id}
                onChange={(v) => setForm({ ...form, source_id: v })}
              />
            </div>
            <div className="field">
              <label htmlFor="s-type">Application</label>
              <select id="s-type" value={form.source_type} onChange={set('source_type')}>
                <option value="">All applications</option>
                {APP_TYPES.map(([v, l]) => (
                  <option key={v} value={v}>
                    {l}
                  </option>
                ))}
              </select>
            </div>
            <div className="field">
              <label htmlFor="s-from">From date</label>
              <input id="s-from" type="date" value={form.from} onChange={set('from')} />
            </div>
            <div className="field">
              <label htmlFor="s-to">To date</label>
              <input id="s-to" type="date" value={form.to} onChange={set('to')} />
            </div>
            <div className="field">
              <label htmlFor="s-tfrom">From time</label>
              <input id="s-tfrom" type="time" value={form.time_from} onChange={set('time_from')} />
            </div>
            <div className="field">
              <label htmlFor="s-tto">To time</label>
              <input id="s-tto" type="time" value={form.time_to} onChange={set('time_to')} />
            </div>
          </div>
          <div className="row">
            <button type="submit" className="btn btn-primary">
              Search
            </button>
            <button type="button" className="btn" onClick={() => exportAs('csv')}>
              <Download size={16} aria-hidden="true" /> Export CSV
            </button>
            <button type="button" className="btn" onClick={() => exportAs('json')}>
              <Download size={16} aria-hidden="true" /> Export JSON
            </button>
          </div>
        </form>
      </Card>
      <Message kind="error">{error}</Message>
      {result && (
        <Card>
          <p className="muted">
            {result.total} results
          </p>
          <LogTable entries={result.logs} />
        </Card>
      )}
    </>
  );
}

function Ranked({ title, items }) {
  const top = items[0]?.count || 1;
  return (
    <Card title={title}>
      {items.length === 0 ? (
        <p className="empty">No data for this period</p>
      ) : (
        <ul className="plain ranked">
          {items.map((b) => (
            <li key={b.label}>
              <div className="row spread small">
                <span className="mono wrap">{b.label}</span>
                <span>{b.count}</span>
              </div>
              <div className="bar">
                <div style={{ width: `${Math.max(2, (b.count / top) * 100)}%` }} />
              </div>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function AnalyticsTab() {
  const [period, setPeriod] = useState('24h');
  const [data, setData] = useState(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    setFailed(false);
    api
      .get('/logs/analytics', periodRange(period))
      .then((d) => live && setData(d))
      .catch(() => {
        if (!live) return;
        setData(null);
        setFailed(true);
      });
    return () => {
      live = false;
    };
  }, [period]);

  const trend = data?.error_trend ?? [];
  const severity = Object.entries(data?.severity_breakdown ?? {}).map(([name, count]) => ({ name, count }));
  return (
    <>
      <div className="row">
        <label htmlFor="an-period">Period</label>
        <select id="an-period" value={period} onChange={(e) => setPeriod(e.target.value)}>
          {PERIODS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
        {data && <span className="muted">{data.total_logs ?? 0} total logs</span>}
      </div>
      {failed && <Message kind="error">Failed to load analytics</Message>}
      {data && (
        <>
          <div className="tiles">
            <div className="tile">
              <div className="tile-label">Failed Logins</div>
              <div className="tile-value">{data.failed_logins ?? 0}</div>
            </div>
            <div className="tile">
              <div className="tile-label">Top IPs</div>
              <div className="tile-value">{(data.top_ips ?? []).length}</div>
            </div>
            <div className="tile">
              <div className="tile-label">Top Errors</div>
              <div className="tile-value">{(data.top_errors ?? []).length}</div>
            </div>
            <div className="tile">
              <div className="tile-label">Active Users</div>
              <div className="tile-value">{(data.active_users ?? []).length}</div>
            </div>
          </div>
          <div className="chart-grid two">
            <Card title="Error Trend">
              {trend.length === 0 ? (
                <p className="empty">No data for this period</p>
              ) : (
                <ResponsiveContainer width="100%" height={220}>
                  <AreaChart data={trend}>
                    <CartesianGrid stroke="#1e293b" />
                    <XAxis dataKey="hour" stroke="#64748b" fontSize={11} />
                    <YAxis stroke="#64748b" allowDecimals={false} />
                    <Tooltip contentStyle={{ background: '#0f172a', border: '1px solid #334155' }} />
                    <Area dataKey="count" stroke="#ef4444" fill="#ef444433" isAnimationActive={false} />
                  </AreaChart>
                </ResponsiveContainer>
              )}
            </Card>
            <Card title="Severity Breakdown">
              {severity.length === 0 ? (
                <p className="empty">No data for this period</p>
              ) : (
                <ResponsiveContainer width="100%" height={220}>
                  <BarChart data={severity}>
                    <CartesianGrid stroke="#1e293b" />
                    <XAxis dataKey="name" stroke="#64748b" />
                    <YAxis stroke="#64748b" allowDecimals={false} />
                    <Tooltip contentStyle={{ background: '#0f172a', border: '1px solid #334155' }} />
                    <Bar dataKey="count" fill="#3b82f6" isAnimationActive={false} />
                  </BarChart>
                </ResponsiveContainer>
              )}
            </Card>
          </div>
          <div className="chart-grid two">
            <Ranked title="Top IPs" items={data.top_ips ?? []} />
            <Ranked title="Most Active Users" items={data.active_users ?? []} />
            <Ranked title="Top Error Messages" items={data.top_errors ?? []} />
            <Ranked title="Top URLs" items={data.top_urls ?? []} />
          </div>
        </>
      )}
    </>
  );
}

function InvestigationsTab() {
  const [name, setName] = useState('');
  const [query, setQuery] = useState('{"severity":"error"}');
  const [list, setList] = useState([]);
  const [msg, setMsg] = useState(null);
  const [run, setRun] = useState(null);

  const load = useCallback(async () => {
    try {
      const l = await api.get('/logs/saved-searches');
      setList(Array.isArray(l) ? l : []);
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  }, []);
  useEffect(() => {
    load();
  }, [load]);

  const save = async (e) => {
    e.preventDefault();
    try {
      JSON.parse(query);
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
      return;
    }
    try {
      await api.post('/logs/saved-searches', { name, query });
      setMsg({ kind: 'success', text: 'Investigation saved' });
      setName('');
      load();
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };
  const paramsOf = (s) => {
    const q = JSON.parse(s.query_json);
    return savedParams(q !== null && typeof q === 'object' ? q : {});
  };
  const runSaved = async (s) => {
    try {
      const r = await api.get('/logs', paramsOf(s));
      setRun({ name: s.name, total: r.total ?? 0, logs: Array.isArray(r.logs) ? r.logs : [] });
      setMsg(null);
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };
  const exportSaved = (s, format) => {
    let params;
    try {
      params = paramsOf(s);
    } catch (err) {
      exportFailed(err);
      return;
    }
    download('/logs/export', { ...params, format }, investigationFile(s.name, format), 'Export failed').catch(
      exportFailed,
    );
  };
  const remove = async (s) => {
    try {
      await api.del(`/logs/saved-searches/${s.id}`);
      load();
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };

  return (
    <>
      <Card title="Save Investigation">
        <form onSubmit={save} className="stack">
          <label htmlFor="inv-name">Name</label>
          <input id="inv-name" required value={name} onChange={(e) => setName(e.target.value)} />
          <label htmlFor="inv-query">Query (JSON)</label>
          <textarea id="inv-query" className="mono" rows={3} required value={query} onChange={(e) => setQuery(e.target.value)} />
          <div>
            <button type="submit" className="btn btn-primary">
              Save Investigation
            </button>
          </div>
        </form>
        {msg && <Message kind={msg.kind}>{msg.text}</Message>}
      </Card>
      <Card title={`Saved Investigations (${list.length})`}>
        {list.length === 0 ? (
          <p className="empty">No saved investigations yet. Save a search query to reuse it later.</p>
        ) : (
          <ul className="plain list">
            {list.map((s) => (
              <li key={s.id} className="row spread">
                <div>
                  <strong>{s.name}</strong>
                  <div className="mono small muted">{s.query_json}</div>
                  <div className="small muted">{formatTime(s.created_at)}</div>
                </div>
                <div className="row">
                  <button type="button" className="btn btn-small" onClick={() => runSaved(s)}>
                    <Play size={14} aria-hidden="true" /> Run
                  </button>
                  <button type="button" className="btn btn-small" onClick={() => exportSaved(s, 'csv')}>
                    CSV
                  </button>
                  <button type="button" className="btn btn-small" onClick={() => exportSaved(s, 'json')}>
                    JSON
                  </button>
                  <button type="button" className="icon-btn" aria-label={`Delete ${s.name}`} onClick={() => remove(s)}>
                    <Trash size={16} />
                  </button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Card>
      {run && (
        <Card>
          <p className="muted">
            &quot;{run.name}&quot; — {run.total} results
          </p>
          <LogTable entries={run.logs} />
        </Card>
      )}
    </>
  );
}

function SourcesTab({ sources, reload }) {
  const [msg, setMsg] = useState(null);
  const [name, setName] = useState('');
  const [path, setPath] = useState('');
  const [days, setDays] = useState('7');

  useEffect(() => {
    let live = true;
    api
      .get('/logs/retention')
      .then((r) => live && setDays(String(r.retention_days ?? 7)))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const act = async (fn, ok) => {
    try {
      await fn();
      if (ok) setMsg({ kind: 'success', text: ok });
      reload();
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };
  const add = (e) => {
    e.preventDefault();
    act(async () => {
      await api.post('/log-sources', { name, path });
      setName('');
      setPath('');
    }, 'Source added');
  };
  const saveRetention = async (e) => {
    e.preventDefault();
    const n = Number.parseInt(days, 10);
    try {
      await api.put('/logs/retention', { retention_days: Number.isNaN(n) ? 7 : n });
      setMsg({ kind: 'success', text: 'Retention updated' });
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };

  return (
    <>
      {msg && <Message kind={msg.kind}>{msg.text}</Message>}
      <Card
        title={`Log Sources (${sources.length})`}
        actions={
          <button
            type="button"
            className="btn btn-small"
            onClick={() => act(() => api.post('/log-sources/discover', {}), 'Discovery complete')}
          >
            <RefreshCw size={14} aria-hidden="true" /> Re-discover
          </button>
        }
      >
        <ul className="plain list">
          {sources.map((s) => (
            <li key={s.id} className="row spread">
              <div>
                <strong>{s.name}</strong>{' '}
                <Badge tone="info">{s.auto_discovered ? 'auto' : 'custom'}</Badge>
                <div className="mono small muted">{s.path || s.type}</div>
              </div>
              <div className="row">
                <button
                  type="button"
                  className={s.enabled ? 'btn btn-small btn-primary' : 'btn btn-small'}
                  onClick={() => act(() => api.put(`/log-sources/${s.id}`, { enabled: !s.enabled }))}
                >
                  {s.enabled ? 'Enabled' : 'Disabled'}
                </button>
                {!s.auto_discovered && (
                  <button
                    type="button"
                    className="icon-btn"
                    aria-label={`Delete ${s.name}`}
                    onClick={() => act(() => api.del(`/log-sources/${s.id}`))}
                  >
                    <Trash size={16} />
                  </button>
                )}
              </div>
            </li>
          ))}
        </ul>
      </Card>
      <div className="chart-grid two">
        <Card title="Add Custom Log File">
          <form className="stack" onSubmit={add}>
            <label htmlFor="src-name">Name</label>
            <input id="src-name" required value={name} onChange={(e) => setName(e.target.value)} />
            <label htmlFor="src-path">Path</label>
            <input
              id="src-path"
              required
              placeholder="/path/to/logfile.log"
              value={path}
              onChange={(e) => setPath(e.target.value)}
            />
            <div>
              <button type="submit" className="btn btn-primary">
                Add Source
              </button>
            </div>
          </form>
        </Card>
        <Card title="Log Retention">
          <form className="stack" onSubmit={saveRetention}>
            <label htmlFor="retention-days">Days</label>
            <input
              id="retention-days"
              type="number"
              min={1}
              max={365}
              value={days}
              onChange={(e) => setDays(e.target.value)}
            />
            <div>
              <button type="submit" className="btn btn-primary">
                Save
              </button>
            </div>
          </form>
        </Card>
      </div>
    </>
  );
}

export default function Logs() {
  const [tab, setTab] = useState('live');
  const [sources, setSources] = useState([]);
  const [error, setError] = useState('');

  const loadSources = useCallback(async () => {
    try {
      const list = await api.get('/log-sources');
      setSources(Array.isArray(list) ? list : []);
      setError('');
    } catch (err) {
      setError(err.message);
    }
  }, []);
  useEffect(() => {
    loadSources();
  }, [loadSources]);

  return (
    <div className="page">
      <PageHeader title="Logs" line="Collect, analyze, and investigate server logs" />
      <Message kind="error">{error}</Message>
      <Tabs tabs={TABS} current={tab} onChange={setTab} />
      {tab === 'live' && <LiveTab sources={sources} />}
      {tab === 'search' && <SearchTab sources={sources} />}
      {tab === 'analytics' && <AnalyticsTab />}
      {tab === 'investigations' && <InvestigationsTab />}
      {tab === 'sources' && <SourcesTab sources={sources} reload={loadSources} />}
    </div>
  );
}
