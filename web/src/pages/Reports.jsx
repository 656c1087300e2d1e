import { useState } from 'react';
import { Activity, Bell, Download, ScrollText } from 'lucide-react';
import { download } from '../lib/api.js';
import { Card, Message, PageHeader } from '../components/ui.jsx';

export const REPORTS = [
  { type: 'health', title: 'System Health Report', line: 'Resource status, alerts, and log summary', icon: Activity },
  { type: 'alerts', title: 'Alert Report', line: 'All alerts in the selected period', icon: Bell },
  { type: 'logs', title: 'Log Activity Report', line: 'Log volume, severity breakdown, top errors', icon: ScrollText },
];

export const PDF_MESSAGE = 'HTML report downloaded — open in browser and use Print → Save as PDF';

// The server answers "pdf" with a printable HTML page, so it is saved as one.
export function reportFile(type, format) {
  return `${type}-report.${format === 'pdf' ? 'html' : format}`;
}

export default function Reports() {
  const [hours, setHours] = useState('24');
  const [msg, setMsg] = useState(null);
  const [busy, setBusy] = useState('');

  const get = async (type, format) => {
    setMsg(null);
    setBusy(`${type}-${format}`);
    try {
      await download(`/reports/${type}`, { format, hours }, reportFile(type, format), 'Report failed');
      if (format === 'pdf') setMsg({ kind: 'success', text: PDF_MESSAGE });
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    } finally {
      setBusy('');
    }
  };

  return (
    <div className="page">
      <PageHeader title="Reports" line="Generate and export system health, alert, and log activity reports" />
      <div className="row">
        <label htmlFor="report-hours">Period:</label>
        <select id="report-hours" value={hours} onChange={(e) => setHours(e.target.value)}>
          <option value="24">Last 24 hours</option>
          <option value="168">Last 7 days</option>
          <option value="720">Last 30 days</option>
        </select>
      </div>
      {msg && <Message kind={msg.kind}>{msg.text}</Message>}
      <div className="report-grid">
        {REPORTS.map(({ type, title, line, icon: Icon }) => (
          <Card key={type} className="report-card">
            <Icon size={28} className="brand-icon" aria-hidden="true" />
            <h2>{title}</h2>
            <p className="muted">{line}</p>
            <div className="row">
              {['csv', 'json', 'pdf'].map((f) => (
                <button
                  key={f}
                  type="button"
                  className="btn btn-small"
                  disabled={busy === `${type}-${f}`}
                  aria-label={`${title} ${f.toUpperCase()}`}
                  onClick={() => get(type, f)}
                >
                  <Download size={14} aria-hidden="true" /> {f.toUpperCase()}
                </button>
              ))}
            </div>
          </Card>
        ))}
      </div>
    </div>
  );
}
