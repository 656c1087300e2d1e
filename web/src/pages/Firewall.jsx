import { useCallback, useState } from 'react';
import { RefreshCw, Trash } from 'lucide-react';
import { api } from '../lib/api.js';
import { formatTime } from '../lib/format.js';
import { usePoll } from '../lib/poll.js';
import { Badge, Card, Message, PageHeader, Tabs } from '../components/ui.jsx';

const EVERY_MS = 15000;
const TABS = [
  { id: 'overview', label: 'Overview' },
  { id: 'rules', label: 'Rules' },
  { id: 'blocked', label: 'Blocked IPs' },
  { id: 'suspicious', label: 'Suspicious' },
];

// A refusal that can be overridden: the server asks for force.
export function needsForce(message) {
  return typeof message === 'string' && (message.includes('force=true') || message.includes('lock you out'));
}

const EMPTY_RULE = { port: '', protocol: 'tcp', direction: 'inbound', action: 'allow', comment: '' };

function Overview({ status, reload, say }) {
  const toggle = async () => {
    const next = !status.enabled;
    try {
      await api.put('/firewall/enable', { enabled: next });
      say('success', `Firewall ${next ? 'enabled' : 'disabled'}`);
      reload();
    } catch (err) {
      say('error', err.message);
    }
  };
  const policy = async (inbound, outbound) => {
    try {
      await api.put('/firewall/policy', { default_inbound: inbound, default_outbound: outbound });
      say('success', 'Policy updated');
      reload();
    } catch (err) {
      say('error', err.message);
    }
  };
  const port = status.monitor_port;
  return (
    <>
      <Card>
        <div className="row spread">
          <div>
            <h2>{status.enabled ? 'Firewall Enabled' : 'Firewall Disabled'}</h2>
            <p className="muted">
              {status.rule_count ?? 0} rules · {status.blocked_ip_count ?? 0} blocked IPs
            </p>
          </div>
          <button type="button" className={status.enabled ? 'btn btn-danger' : 'btn btn-primary'} onClick={toggle}>
            {status.enabled ? 'Disable Firewall' : 'Enable Firewall'}
          </button>
        </div>
        <p>
          <strong>Protected port: {port}</strong>
        </p>
        <p className="muted small">
          Torvane Monitor port {port} is always allowed inbound while the firewall is managed here. Denying this port
          requires <code>force</code> and will lock you out of the dashboard.
        </p>
      </Card>
      <Card title="Default Policy">
        <div className="form-grid policy-grid">
          <div className="field">
            <label htmlFor="fw-inbound">Inbound default</label>
            <select
              id="fw-inbound"
              value={status.default_inbound ?? 'allow'}
              onChange={(e) => policy(e.target.value, status.default_outbound ?? 'allow')}
            >
              <option value="allow">Allow (open unless denied)</option>
              <option value="deny">Deny (closed unless allowed)</option>
            </select>
          </div>
          <div className="field">
            <label htmlFor="fw-outbound">Outbound default</label>
            <select
              id="fw-outbound"
              value={status.default_outbound ?? 'allow'}
              onChange={(e) => policy(status.default_inbound ?? 'allow', e.target.value)}
            >
              <option value="allow">Allow</option>
              <option value="deny">Deny</option>
            </select>
          </div>
        </div>
      </Card>
    </>
  );
}

export function Rules({ rules, monitorPort, reload }) {
  const [form, setForm] = useState(EMPTY_RULE);
  const [msg, setMsg] = useState(null);
  const [pending, setPending] = useState(null);

  const send = async (rule, force) => {
    setMsg(null);
    try {
      await api.post('/firewall/rules', { ...rule, force });
      setPending(null);
      setForm(EMPTY_RULE);
      setMsg({ kind: 'success', text: 'Rule added' });
      reload();
    } catch (err) {
      if (!force && needsForce(err.message)) {
        setPending(rule);
        setMsg({ kind: 'warning', text: err.message });
      } else {
        setPending(null);
        setMsg({ kind: 'error', text: err.message });
      }
    }
  };
  const submit = (e) => {
    e.preventDefault();
    const rule = {
      port: Number.parseInt(form.port, 10),
      protocol: form.protocol,
      direction: form.direction,
      action: form.action,
      comment: form.comment,
    };
    send(rule, false);
  };
  const remove = async (id) => {
    try {
      await api.del(`/firewall/rules/${id}`);
      reload();
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };
  const set = (k) => (e) => setForm({ ...form, [k]: e.target.value });
  return (
    <>
      <Card title="Add Rule">
        <form className="form-grid" onSubmit={submit}>
          <div className="field">
            <label htmlFor="rule-port">Port</label>
            <input id="rule-port" type="number" min={1} max={65535} required value={form.port} onChange={set('port')} />
          </div>
          <div className="field">
            <label htmlFor="rule-protocol">Protocol</label>
            <select id="rule-protocol" value={form.protocol} onChange={set('protocol')}>
              <option value="tcp">TCP</option>
              <option value="udp">UDP</option>
              <option value="any">Any</option>
            </select>
          </div>
          <div className="field">
            <label htmlFor="rule-direction">Direction</label>
            <select id="rule-direction" value={form.direction} onChange={set('direction')}>
              <option value="inbound">Inbound</option>
              <option value="outbound">Outbound</option>
            </select>
          </div>
          <div className="field">
            <label htmlFor="rule-action">Action</label>
            <select id="rule-action" value={form.action} onChange={set('action')}>
              <option value="allow">Allow</option>
              <option value="deny">Deny</option>
            </select>
          </div>
          <div className="field wide">
            <label htmlFor="rule-comment">Comment</label>
            <input id="rule-comment" value={form.comment} onChange={set('comment')} />
          </div>
          <div className="field">
            <button type="submit" className="btn btn-primary">
              Add Rule
            </button>
          </div>
        </form>
        <p className="muted small">Port {monitorPort || 1987} (Torvane) is protected from deny rules unless forced.</p>
        {msg && (
          <div className={`msg msg-${msg.kind}`} role={msg.kind === 'error' ? 'alert' : 'status'}>
            {msg.text}
            {msg.kind === 'warning' && pending && (
              <button type="button" className="btn btn-danger btn-small" onClick={() => send(pending, true)}>
                Force block anyway
              </button>
            )}
          </div>
        )}
      </Card>
      <Card title={`Rules (${rules.length})`}>
        {rules.length === 0 ? (
          <p className="empty">No rules configured.</p>
        ) : (
          <table className="table">
            <thead>
              <tr>
                <th>Port</th>
                <th>Protocol</th>
                <th>Direction</th>
                <th>Action</th>
                <th>Comment</th>
                <th aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {rules.map((r) => (
                <tr key={r.id}>
                  <td>{r.port}</td>
                  <td>{r.protocol}</td>
                  <td>{r.direction}</td>
                  <td>
                    <Badge tone={r.action === 'deny' ? 'critical' : 'healthy'}>{r.action}</Badge>
                  </td>
                  <td>{r.comment || '—'}</td>
                  <td>
                    <button type="button" className="icon-btn" aria-label={`Delete rule ${r.port}`} onClick={() => remove(r.id)}>
                      <Trash size={16} />
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
    </>
  );
}

function Blocked({ blocked, reload }) {
  const [ip, setIp] = useState('');
  const [reason, setReason] = useState('');
  const [msg, setMsg] = useState(null);
  const block = async (e) => {
    e.preventDefault();
    try {
      await api.post('/firewall/blocked-ips', { ip, reason });
      setMsg({ kind: 'success', text: `Blocked ${ip}` });
      setIp('');
      setReason('');
      reload();
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };
  const clearAll = async () => {
    if (!window.confirm('Clear all blocked IPs?')) return;
    try {
      const r = await api.del('/firewall/blocked-ips');
      setMsg({ kind: 'success', text: `Cleared ${r.deleted ?? 0} blocked IPs` });
      reload();
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };
  const unblock = async (address) => {
    try {
      await api.del(`/firewall/blocked-ips/${encodeURIComponent(address)}`);
      reload();
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };
  return (
    <>
      <Card title="Block IP">
        <form className="form-grid" onSubmit={block}>
          <div className="field">
            <label htmlFor="block-ip">IP address</label>
            <input id="block-ip" required value={ip} onChange={(e) => setIp(e.target.value)} placeholder="203.0.113.9" />
          </div>
          <div className="field wide">
            <label htmlFor="block-reason">Reason (optional)</label>
            <input id="block-reason" value={reason} onChange={(e) => setReason(e.target.value)} />
          </div>
          <div className="field">
            <button type="submit" className="btn btn-danger">
              Block IP
            </button>
          </div>
        </form>
        {msg && <Message kind={msg.kind}>{msg.text}</Message>}
      </Card>
      <Card
        title={`Blocked IPs (${blocked.length})`}
        actions={
          blocked.length > 0 && (
            <button type="button" className="btn btn-small btn-ghost" onClick={clearAll}>
              Clear All
            </button>
          )
        }
      >
        {blocked.length === 0 ? (
          <p className="empty">No blocked IPs.</p>
        ) : (
          <ul className="plain list">
            {blocked.map((b) => (
              <li key={b.id} className="row spread">
                <div>
                  <span className="mono">{b.ip}</span>
                  <div className="muted small">
                    {b.reason || 'No reason'} · {formatTime(b.blocked_at)}
                  </div>
                </div>
                <button type="button" className="btn btn-small" onClick={() => unblock(b.ip)}>
                  Unblock
                </button>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </>
  );
}

function Suspicious({ items, reload }) {
  const [msg, setMsg] = useState(null);
  const block = async (s) => {
    try {
      await api.post(`/firewall/suspicious/${s.id}/block`, {});
      setMsg({ kind: 'success', text: `Blocked ${s.ip}` });
      reload();
    } catch (err) {
      setMsg({ kind: 'error', text: err.message });
    }
  };
  return (
    <Card title={`Suspicious Traffic (${items.length})`}>
      <p className="muted small">Detected from failed auth logs and high connection counts. Review and block suspicious IPs.</p>
      {msg && <Message kind={msg.kind}>{msg.text}</Message>}
      {items.length === 0 ? (
        <p className="empty">No suspicious traffic detected.</p>
      ) : (
        <ul className="plain list">
          {items.map((s) => (
            <li key={s.id} className="row spread">
              <div>
                <span className="mono">
                  {s.ip}
                  {s.port > 0 ? `:${s.port}/${s.protocol}` : ''}
                </span>{' '}
                <Badge tone="warning">{s.event_count} events</Badge>
                <div className="muted small">
                  {s.reason} · {s.direction} · last seen {formatTime(s.last_seen)}
                </div>
              </div>
              <button type="button" className="btn btn-small btn-danger" onClick={() => block(s)}>
                Block IP
              </button>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export default function Firewall() {
  const [tab, setTab] = useState('overview');
  const [data, setData] = useState(null);
  const [error, setError] = useState('');
  const [flash, setFlash] = useState(null);
  const [tick, setTick] = useState(0);

  const load = useCallback(async () => {
    try {
      const [status, rules, blocked, suspicious] = await Promise.all([
        api.get('/firewall/status'),
        api.get('/firewall/rules'),
        api.get('/firewall/blocked-ips'),
        api.get('/firewall/suspicious'),
      ]);
      setData({
        status,
        rules: Array.isArray(rules) ? rules : [],
        blocked: Array.isArray(blocked) ? blocked : [],
        suspicious: Array.isArray(suspicious) ? suspicious : [],
      });
      setError('');
    } catch (err) {
      setError(err.message);
    }
  }, []);
  usePoll(load, EVERY_MS, [tick]);
  const reload = () => setTick((t) => t + 1);
  const say = (kind, text) => setFlash({ kind, text });

  const status = data?.status ?? {};
  return (
    <div className="page">
      <PageHeader title="Firewall Manager" line="Manage inbound/outbound rules, block IPs, and review suspicious traffic">
        <button type="button" className="btn" onClick={reload}>
          <RefreshCw size={16} aria-hidden="true" /> Refresh
        </button>
      </PageHeader>
      <Message kind="error">{error}</Message>
      {data && status.iptables_ok === false && (
        <Message kind="warning">iptables unavailable (root required): {status.iptables_error}</Message>
      )}
      {flash && <Message kind={flash.kind}>{flash.text}</Message>}
      <Tabs tabs={TABS} current={tab} onChange={setTab} />
      {data && tab === 'overview' && <Overview status={status} reload={reload} say={say} />}
      {data && tab === 'rules' && <Rules rules={data.rules} monitorPort={status.monitor_port} reload={reload} />}
      {data && tab === 'blocked' && <Blocked blocked={data.blocked} reload={reload} />}
      {data && tab === 'suspicious' && <Suspicious items={data.suspicious} reload={reload} />}
    </div>
  );
}
