import { Area, AreaChart, ResponsiveContainer, Tooltip, YAxis } from 'recharts';
import {
  formatBytes,
  formatFixed,
  formatPercent,
  formatRate,
  formatUptime,
  percentOf,
  thinPoints,
} from '../lib/format.js';

// Drawing thousands of points per chart buys nothing on a card this size.
const MAX_DRAWN = 240;

function swapText(s) {
  return `Swap ${formatPercent(s.swap_used, s.swap_total)}`;
}

// The six cards: value and subtitle from the latest snapshot, chart over the points.
export function metricCards(current) {
  const s = current ?? null;
  const dash = '—';
  return [
    {
      key: 'cpu',
      title: 'CPU',
      value: s ? `${formatFixed(s.cpu_percent, 1)}%` : dash,
      subtitle: s ? `${s.processes_count ?? 0} processes` : '',
      y: (p) => Number(p.cpu_percent) || 0,
      domain: [0, 100],
      color: '#22c55e',
    },
    {
      key: 'memory',
      title: 'Memory',
      value: s ? formatPercent(s.memory_used, s.memory_total) : dash,
      subtitle: s ? `${formatBytes(s.memory_used)} / ${formatBytes(s.memory_total)}` : '',
      y: (p) => percentOf(p.memory_used, p.memory_total),
      domain: [0, 100],
      color: '#3b82f6',
    },
    {
      key: 'disk',
      title: 'Disk',
      value: s ? formatPercent(s.disk_used, s.disk_total) : dash,
      subtitle: s ? `${formatBytes(s.disk_used)} / ${formatBytes(s.disk_total)}` : '',
      y: (p) => percentOf(p.disk_used, p.disk_total),
      domain: [0, 100],
      color: '#a855f7',
    },
    {
      key: 'network',
      title: 'Network',
      value: s ? `↓ ${formatRate(s.network_rx_rate)}` : dash,
      subtitle: s ? `↑ ${formatRate(s.network_tx_rate)}` : '',
      y: (p) => Number(p.network_rx_rate) || 0,
      color: '#06b6d4',
    },
    {
      key: 'load',
      title: 'Load Average',
      value: s ? formatFixed(s.load_1, 2) : dash,
      subtitle: s ? `${formatFixed(s.load_5, 2)} / ${formatFixed(s.load_15, 2)} (5m / 15m)` : '',
      y: (p) => Number(p.load_1) || 0,
      color: '#f59e0b',
    },
    {
      key: 'uptime',
      title: 'Uptime',
      value: s ? formatUptime(s.uptime_seconds) : dash,
      subtitle: s
        ? s.temperature !== undefined && s.temperature !== null
          ? `${formatFixed(s.temperature, 1)}°C · ${swapText(s)}`
          : swapText(s)
        : '',
      y: (p) => Number(p.processes_count) || 0,
      badge: 'System',
      color: '#64748b',
    },
  ];
}

function MiniChart({ data, y, domain, color, id }) {
  const rows = data.map((p) => ({ v: y(p) }));
  return (
    <div className="mini-chart">
      <ResponsiveContainer width="100%" height={70}>
        <AreaChart data={rows} margin={{ top: 4, right: 0, bottom: 0, left: 0 }}>
          <defs>
            <linearGradient id={`g-${id}`} x1="0" y1="0" x2="0" y2="1">
              <stop offset="0%" stopColor={color} stopOpacity={0.45} />
              <stop offset="100%" stopColor={color} stopOpacity={0.02} />
            </linearGradient>
          </defs>
          <YAxis hide domain={domain ?? [0, 'auto']} />
          <Tooltip
            contentStyle={{ background: '#0f172a', border: '1px solid #334155' }}
            labelFormatter={() => ''}
            formatter={(v) => [Number(v).toFixed(2), '']}
          />
          <Area
            type="monotone"
            dataKey="v"
            stroke={color}
            fill={`url(#g-${id})`}
            strokeWidth={1.5}
            isAnimationActive={false}
            dot={false}
          />
        </AreaChart>
      </ResponsiveContainer>
    </div>
  );
}

export default function MetricCards({ current, points }) {
  const data = thinPoints(points ?? [], MAX_DRAWN);
  return (
    <div className="metric-grid">
      {metricCards(current).map((c) => (
        <div key={c.key} className="card metric-card" data-metric={c.key}>
          <div className="metric-head">
            <span className="metric-title">{c.title}</span>
            {c.badge && <span className="badge badge-info">{c.badge}</span>}
          </div>
          <div className="metric-value">{c.value}</div>
          <div className="metric-sub muted">{c.subtitle}</div>
          {data.length > 0 && <MiniChart data={data} y={c.y} domain={c.domain} color={c.color} id={c.key} />}
        </div>
      ))}
    </div>
  );
}
