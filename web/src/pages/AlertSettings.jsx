import { useEffect, useState } from 'react';
import { api } from '../lib/api.js';
import { METRIC_LABELS, metricLabel } from '../lib/labels.js';
import { Badge, Card, Message, PageHeader, Spinner, toneOf, useFlash } from '../components/ui.jsx';
import MaskedInput from '../components/MaskedInput.jsx';

// Threshold step and unit per metric.
export function thresholdInput(metric) {
  switch (metric) {
    case 'cpu':
    case 'ram':
    case 'disk':
      return { step: 1, unit: '%' };
    case 'disk_io':
    case 'network':
      return { step: 1048576, unit: 'bytes/s' };
    case 'load':
      return { step: 0.1, unit: '' };
    default:
      return { step: 'any', unit: '' };
  }
}

// The channel forms: each field with its label, config member and whether it is a secret.
export const CHANNEL_FIELDS = {
  email: [
    { key: 'smtp_host', label: 'SMTP Host' },
    { key: 'smtp_port', label: 'SMTP Port', type: 'number' },
    { key: 'smtp_user', label: 'SMTP User' },
    { key: 'smtp_pass', label: 'SMTP Password', secret: true },
    { key: 'from', label: 'From' },
    { key: 'to', label: 'To' },
  ],
  telegram: [
    { key: 'bot_token', label: 'Bot Token', secret: true },
    { key: 'chat_id', label: 'Chat ID' },
  ],
  discord: [{ key: 'webhook_url', label: 'Webhook URL', secret: true }],
};
const CHANNEL_TITLES = { email: 'Email', telegram: 'Telegram', discord: 'Discord' };

// The stored config text as an object; {} when it does not parse.
export function parseConfig(text) {
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// The config text to send: the stored members, then every form field as
// held (an untouched secret still holds the mask, which keeps the stored
// value); the SMTP port as a number, 587 when empty or not a number.
export function buildConfig(type, stored, form) {
  const out = { ...stored };
  for (const f of CHANNEL_FIELDS[type] ?? []) {
    const v = form[f.key];
    if (f.key === 'smtp_port') {
      const n = Number.parseInt(String(v ?? ''), 10);
      out.smtp_port = Number.isNaN(n) ? 587 : n;
    } else {
      out[f.key] = v ?? '';
    }
  }
  return JSON.stringify(out);
}

function RuleRow({ rule }) {
  const [threshold, setThreshold] = useState(String(rule.threshold));
  const [enabled, setEnabled] = useState(Boolean(rule.enabled));
  const [flash, setFlash] = useFlash(2000);
  const { step, unit } = thresholdInput(rule.metric);
  const save = async () => {
    try {
      await api.put(`/alert-rules/${rule.id}`, { threshold: Number(threshold), enabled });
      setFlash({ kind: 'success', text: 'Rule updated' });
    } catch (err) {
      setFlash({ kind: 'error', text: err.message });
    }
  };
  const id = `rule-${rule.id}`;
  return (
    <div className="rule-row">
      <Badge tone={toneOf(rule.level)}>{rule.level}</Badge>
      <label className="check" htmlFor={`${id}-enabled`}>
        <input id={`${id}-enabled`} type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
        Enabled
      </label>
      <label htmlFor={`${id}-threshold`}>Threshold</label>
      <input
        id={`${id}-threshold`}
        type="number"
        step={step}
        className="num"
        value={threshold}
        onChange={(e) => setThreshold(e.target.value)}
      />
      {unit && <span className="muted small">{unit}</span>}
      <button type="button" className="btn btn-small" onClick={save}>
        Save
      </button>
      {flash && <span className={`inline-msg msg-${flash.kind}`}>{flash.text}</span>}
    </div>
  );
}

export function ChannelForm({ channel }) {
  const type = channel.type;
  const [stored] = useState(() => parseConfig(channel.config));
  const [enabled, setEnabled] = useState(Boolean(channel.enabled));
  const [form, setForm] = useState(() => {
    const f = {};
    for (const field of CHANNEL_FIELDS[type] ?? []) {
      const v = stored[field.key];
      f[field.key] = v === undefined || v === null ? '' : String(v);
    }
    return f;
  });
  const [flash, setFlash] = useFlash(3000);

  const save = async (e) => {
    e.preventDefault();
    try {
      await api.put(`/notifications/${type}`, { enabled, config: buildConfig(type, stored, form) });
      setFlash({ kind: 'success', text: 'Saved' });
    } catch (err) {
      setFlash({ kind: 'error', text: err.message });
    }
  };
  const test = async () => {
    try {
      await api.post(`/notifications/${type}/test`, {});
      setFlash({ kind: 'success', text: 'Test sent!' });
    } catch (err) {
      setFlash({ kind: 'error', text: err.message });
    }
  };

  const id = (k) => `ch-${type}-${k}`;
  return (
    <form className="card channel" onSubmit={save} aria-label={CHANNEL_TITLES[type] ?? type}>
      <div className="card-head">
        <h3>{CHANNEL_TITLES[type] ?? type}</h3>
        <label className="check" htmlFor={id('enabled')}>
          <input id={id('enabled')} type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
          Enabled
        </label>
      </div>
      <div className="form-grid">
        {(CHANNEL_FIELDS[type] ?? []).map((f) => (
          <div key={f.key} className="field">
            <label htmlFor={id(f.key)}>{f.label}</label>
            {f.secret ? (
              <MaskedInput id={id(f.key)} value={form[f.key]} onChange={(v) => setForm({ ...form, [f.key]: v })} />
            ) : (
              <input
                id={id(f.key)}
                type={f.type ?? 'text'}
                value={form[f.key]}
                onChange={(e) => setForm({ ...form, [f.key]: e.target.value })}
              />
            )}
          </div>
        ))}
      </div>
      <div className="row">
        <button type="submit" className="btn btn-primary">
          Save
        </button>
        <button type="button" className="btn" onClick={test}>
          Test
        </button>
        {flash && <span className={`inline-msg msg-${flash.kind}`}>{flash.text}</span>}
      </div>
    </form>
  );
}

export default function AlertSettings() {
  const [rules, setRules] = useState(null);
  const [channels, setChannels] = useState(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    Promise.all([api.get('/alert-rules'), api.get('/notifications')])
      .then(([r, c]) => {
        if (!live) return;
        setRules(Array.isArray(r) ? r : []);
        setChannels(Array.isArray(c) ? c : []);
      })
      .catch((err) => live && setError(err.message));
    return () => {
      live = false;
    };
  }, []);

  const metrics = rules ? [...new Set(rules.map((r) => r.metric))] : [];
  const known = Object.keys(METRIC_LABELS);
  metrics.sort((a, b) => (known.indexOf(a) + 1 || 99) - (known.indexOf(b) + 1 || 99));
  const channelList = channels ? Object.keys(CHANNEL_FIELDS).map((t) => channels.find((c) => c.type === t) ?? { type: t, enabled: false, config: '{}' }) : [];

  return (
    <div className="page">
      <PageHeader title="Alert Settings" line="Configure alert rules and notification channels" />
      <Message kind="error">{error}</Message>
      {!error && !rules && <Spinner />}
      {rules && (
        <Card title="Alert Rules">
          {metrics.map((m) => (
            <div key={m} className="rule-group">
              <h3>{metricLabel(m)}</h3>
              {rules
                .filter((r) => r.metric === m)
                .map((r) => (
                  <RuleRow key={r.id} rule={r} />
                ))}
            </div>
          ))}
        </Card>
      )}
      {channels && (
        <Card title="Notification Channels">
          <div className="channel-grid">
            {channelList.map((c) => (
              <ChannelForm key={c.type} channel={c} />
            ))}
          </div>
        </Card>
      )}
    </div>
  );
}
