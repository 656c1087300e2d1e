import { formatTime } from '../lib/format.js';
import { toneOf } from './ui.jsx';

// The message with what the parser found in front of it.
export function logMessage(entry) {
  const parts = [];
  if (entry.parsed_ip) parts.push(entry.parsed_ip);
  if (entry.parsed_user) parts.push(`[${entry.parsed_user}]`);
  if (entry.parsed_status !== undefined && entry.parsed_status !== null) parts.push(String(entry.parsed_status));
  parts.push(entry.message ?? '');
  return parts.join(' ');
}

export default function LogTable({ entries }) {
  if (!entries || entries.length === 0) return <p className="empty">No log entries yet</p>;
  return (
    <div className="table-wrap">
      <table className="table log-table">
        <thead>
          <tr>
            <th>Time</th>
            <th>Level</th>
            <th>Source</th>
            <th>Message</th>
          </tr>
        </thead>
        <tbody>
          {entries.map((e, i) => (
            <tr key={`${e.id ?? 'x'}-${i}`}>
              <td className="nowrap">{formatTime(e.timestamp)}</td>
              <td>
                <span className={`sev sev-${toneOf(e.severity)}`}>{e.severity}</span>
              </td>
              <td className="nowrap">{e.source_name || e.source_id}</td>
              <td className="mono wrap">{logMessage(e)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
