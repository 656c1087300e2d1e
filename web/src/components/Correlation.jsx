import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { api } from '../lib/api.js';
import { formatFixed, formatTime, percentOf } from '../lib/format.js';
import { Spinner, toneOf } from './ui.jsx';

// What happened around one moment: metrics, alerts and logs side by side.
export default function Correlation({ at, onClose }) {
  const [data, setData] = useState(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    setData(null);
    setFailed(false);
    api
      .get('/operations/correlate', { at })
      .then((d) => live && setData(d))
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [at]);

  const metrics = data?.metrics ?? [];
  const alerts = data?.alerts ?? [];
  const logs = data?.logs ?? [];
  return (
    <section className="card correlation" aria-label="Correlation View">
      <div className="card-head">
        <div>
          <h2>Correlation View</h2>
          <p className="muted">
            Events around {formatTime(at)}
            {data?.spike_metric ? ` · Spike detected: ${data.spike_metric}` : ''}
          </p>
        </div>
        <button type="button" className="icon-btn" aria-label="Close correlation view" onClick={onClose}>
          <X size={18} />
        </button>
      </div>
      {failed && <p className="msg msg-error">Failed to load correlation data.</p>}
      {!failed && !data && <Spinner />}
      {data && (
        <div className="corr-cols">
          <div>
            <h3>Metrics ({metrics.length})</h3>
            <ul className="plain">
              {metrics.slice(-10).map((m, i) => (
                <li key={i} className="mono small">
                  {formatTime(m.timestamp)} · CPU {formatFixed(m.cpu_percent, 0)}% · RAM{' '}
                  {formatFixed(percentOf(m.memory_used, m.memory_total), 1)}% · Load {formatFixed(m.load_1, 1)}
                </li>
              ))}
            </ul>
          </div>
          <div>
            <h3>Alerts ({alerts.length})</h3>
            <ul className="plain">
              {alerts.map((a) => (
                <li key={a.id}>
                  <span className={`sev sev-${toneOf(a.level)}`}>{a.level}</span> {a.title}
                </li>
              ))}
            </ul>
          </div>
          <div>
            <h3>Logs ({logs.length})</h3>
            <ul className="plain">
              {logs.slice(0, 20).map((l, i) => (
                <li key={`${l.id}-${i}`} className="small">
                  <span className={`sev sev-${toneOf(l.severity)}`}>{l.severity}</span> {l.message}
                </li>
              ))}
            </ul>
          </div>
        </div>
      )}
    </section>
  );
}
