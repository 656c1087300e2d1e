import { useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { diskAxisEnd, formatBytes, formatFixed, formatRate, formatTime } from '../lib/format.js';
import { Card, Message, PageHeader } from '../components/ui.jsx';
import HBarChart from '../components/HBarChart.jsx';
import { usePoll } from '../lib/poll.js';

const EVERY_MS = 3000;
const MB = 1024 * 1024;

export function processCountText(n) {
  return `${n} process${n === 1 ? '' : 'es'}`;
}

export default function Applications() {
  const [apps, setApps] = useState([]);
  const [updatedAt, setUpdatedAt] = useState('');
  const [memoryTotal, setMemoryTotal] = useState(0);
  const [error, setError] = useState('');
  const [diskEnd, setDiskEnd] = useState(1);
  const diskEndRef = useRef(1);

  usePoll(
    async () => {
      const [a, h] = await Promise.allSettled([
        api.get('/applications', { limit: 5 }),
        api.get('/metrics/history', { range: '1m' }),
      ]);
      if (a.status === 'fulfilled') {
        const list = Array.isArray(a.value.applications) ? a.value.applications : [];
        setApps(list);
        setUpdatedAt(a.value.updated_at ?? '');
        setError('');
        const largest = Math.max(0, ...list.map((x) => ((x.disk_read_rate ?? 0) + (x.disk_write_rate ?? 0)) / MB));
        diskEndRef.current = diskAxisEnd(diskEndRef.current, largest);
        setDiskEnd(diskEndRef.current);
      } else {
        setError(a.reason?.message ?? String(a.reason));
      }
      if (h.status === 'fulfilled') {
        const snap = h.value.current ?? h.value.points?.[h.value.points.length - 1];
        if (snap?.memory_total) setMemoryTotal(snap.memory_total);
      }
    },
    EVERY_MS,
    [],
  );

  const cpuRows = apps.map((x) => ({ name: x.name, value: Number(x.cpu_percent) || 0 }));
  const memRows = apps.map((x) => ({ name: x.name, value: (Number(x.memory_bytes) || 0) / MB }));
  const diskRows = apps.map((x) => ({
    name: x.name,
    value: ((Number(x.disk_read_rate) || 0) + (Number(x.disk_write_rate) || 0)) / MB,
  }));
  const memMax = memoryTotal > 0 ? memoryTotal / MB : Math.max(1, ...memRows.map((r) => r.value));

  return (
    <div className="page">
      <PageHeader title="Applications" line="Top 5 processes by CPU — grouped by application">
        {updatedAt && <span className="muted small">Updated {formatTime(updatedAt)}</span>}
      </PageHeader>
      <Message kind="error">{error}</Message>
      {apps.length === 0 ? (
        <Card>
          <p className="empty">Collecting application metrics...</p>
          <p className="muted small center">Data appears after a few seconds of sampling</p>
        </Card>
      ) : (
        <>
          <div className="chart-grid">
            <Card title="CPU Usage">
              <HBarChart rows={cpuRows} max={100} unit="%" color="#22c55e" />
            </Card>
            <Card title="Memory Usage">
              <HBarChart rows={memRows} max={memMax} unit=" MB" color="#3b82f6" digits={0} />
            </Card>
            <Card title="Disk I/O">
              <HBarChart rows={diskRows} max={diskEnd} unit=" MB/s" color="#a855f7" digits={2} />
            </Card>
          </div>
          <div className="app-grid">
            {apps.map((x) => (
              <Card key={x.name} className="app-card">
                <div className="app-head">
                  <h3>{x.name}</h3>
                  <span className="muted small">{processCountText(x.process_count ?? 0)}</span>
                  <span className="app-cpu">{formatFixed(x.cpu_percent, 1)}%</span>
                </div>
                <div className="tiles tiles-4">
                  <div className="tile">
                    <div className="tile-label">CPU</div>
                    <div className="tile-value">{formatFixed(x.cpu_percent, 1)}%</div>
                  </div>
                  <div className="tile">
                    <div className="tile-label">RAM</div>
                    <div className="tile-value">{formatBytes(x.memory_bytes)}</div>
                  </div>
                  <div className="tile">
                    <div className="tile-label">Disk I/O</div>
                    <div className="tile-value">{formatRate((x.disk_read_rate ?? 0) + (x.disk_write_rate ?? 0))}</div>
                    <div className="tile-sub muted">
                      ↓{formatRate(x.disk_read_rate)} ↑{formatRate(x.disk_write_rate)}
                    </div>
                  </div>
                  <div className="tile">
                    <div className="tile-label">Network</div>
                    <div className="tile-value">
                      {formatRate((x.network_rx_rate ?? 0) + (x.network_tx_rate ?? 0))}
                    </div>
                    <div className="tile-sub muted">
                      ↓{formatRate(x.network_rx_rate)} ↑{formatRate(x.network_tx_rate)}
                    </div>
                  </div>
                </div>
              </Card>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
