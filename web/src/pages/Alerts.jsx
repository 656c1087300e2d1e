import { useState } from 'react';
import { api } from '../lib/api.js';
import { formatTime } from '../lib/format.js';
import { metricLabel } from '../lib/labels.js';
import { usePoll } from '../lib/poll.js';
import { Badge, Card, Message, PageHeader, toneOf } from '../components/ui.jsx';

const EVERY_MS = 10000;

function AlertItem({ alert, onChanged, onError }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');

  const acknowledge = async () => {
    try {
      await api.post(`/alerts/${alert.id}/acknowledge`, { comment: draft });
      setEditing(false);
      setDraft('');
      onChanged();
    } catch (err) {
      onError(err.message);
    }
  };
  const saveComment = async () => {
    try {
      await api.put(`/alerts/${alert.id}/comment`, { comment: draft });
      setEditing(false);
      setDraft('');
      onChanged();
    } catch (err) {
      onError(err.message);
    }
  };

  return (
    <li className={`alert-item border-${toneOf(alert.level)}`}>
      <div className="alert-meta">
        <Badge tone={toneOf(alert.level)}>{alert.level}</Badge>
        <span className="muted small">{metricLabel(alert.metric)}</span>
        <Badge tone={toneOf(alert.status)}>{alert.status}</Badge>
        <span className="muted small">{formatTime(alert.created_at)}</span>
      </div>
      <div className="alert-title">{alert.title}</div>
      <div className="muted">{alert.message}</div>
      {alert.acknowledged_by && <div className="small">Acknowledged by {alert.acknowledged_by}</div>}
      {alert.resolved_at && <div className="small">Resolved {formatTime(alert.resolved_at)}</div>}
      {alert.comment && <div className="small comment">{alert.comment}</div>}
      <div className="alert-actions">
        {editing ? (
          <>
            <input
              aria-label="Comment"
              placeholder="Add a comment..."
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
            />
            <button type="button" className="btn btn-small" onClick={saveComment}>
              Save
            </button>
            <button
              type="button"
              className="btn btn-small btn-ghost"
              onClick={() => {
                setEditing(false);
                setDraft('');
              }}
            >
              Cancel
            </button>
          </>
        ) : (
          <button type="button" className="btn btn-small btn-ghost" onClick={() => setEditing(true)}>
            Add comment
          </button>
        )}
        {alert.status === 'active' && (
          <button type="button" className="btn btn-small btn-primary" onClick={acknowledge}>
            Acknowledge
          </button>
        )}
      </div>
    </li>
  );
}

export default function Alerts() {
  const [status, setStatus] = useState('');
  const [level, setLevel] = useState('');
  const [text, setText] = useState('');
  const [q, setQ] = useState('');
  const [data, setData] = useState(null);
  const [failed, setFailed] = useState(false);
  const [error, setError] = useState('');
  const [tick, setTick] = useState(0);

  usePoll(
    async () => {
      try {
        const r = await api.get('/alerts', { status, level, q });
        setData(r);
        setFailed(false);
      } catch {
        setFailed(true);
      }
    },
    EVERY_MS,
    [status, level, q, tick],
  );

  const alerts = failed ? [] : data?.alerts ?? [];
  const total = failed ? 0 : data?.total ?? 0;
  return (
    <div className="page">
      <PageHeader title="Alerts" line={`Alert history and incident management — ${total} total`} />
      <form
        className="filters"
        onSubmit={(e) => {
          e.preventDefault();
          setQ(text.trim());
          setTick((t) => t + 1);
        }}
      >
        <input
          type="search"
          aria-label="Search alerts"
          placeholder="Search alerts..."
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <select aria-label="Status" value={status} onChange={(e) => setStatus(e.target.value)}>
          <option value="">All statuses</option>
          <option value="active">Active</option>
          <option value="acknowledged">Acknowledged</option>
          <option value="resolved">Resolved</option>
        </select>
        <select aria-label="Level" value={level} onChange={(e) => setLevel(e.target.value)}>
          <option value="">All levels</option>
          <option value="critical">Critical</option>
          <option value="warning">Warning</option>
          <option value="info">Info</option>
        </select>
        <button type="submit" className="btn">
          Search
        </button>
      </form>
      <Message kind="error">{error}</Message>
      <Card>
        {alerts.length === 0 ? (
          <p className="empty">No alerts found</p>
        ) : (
          <ul className="plain">
            {alerts.map((a) => (
              <AlertItem
                key={a.id}
                alert={a}
                onChanged={() => {
                  setError('');
                  setTick((t) => t + 1);
                }}
                onError={setError}
              />
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
