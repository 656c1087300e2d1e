import { useCallback, useEffect, useState } from 'react';
import { api } from '../lib/api.js';
import { useAuth } from '../lib/auth.jsx';
import { Card, Message, PageHeader } from '../components/ui.jsx';
import PasswordFields, { EMPTY_PASSWORDS } from '../components/PasswordFields.jsx';

export function clearedText(n) {
  return `Cleared ${n} alert${n === 1 ? '' : 's'}`;
}

export default function Settings() {
  const { refresh } = useAuth();
  const [settings, setSettings] = useState([]);
  const [error, setError] = useState('');
  const [monitorMsg, setMonitorMsg] = useState(null);
  const [pw, setPw] = useState(EMPTY_PASSWORDS);
  const [pwMsg, setPwMsg] = useState(null);
  const [appName, setAppName] = useState('');
  const [nameMsg, setNameMsg] = useState(null);
  const [alertMsg, setAlertMsg] = useState(null);

  const load = useCallback(async () => {
    try {
      const list = await api.get('/settings');
      const rows = Array.isArray(list) ? list : [];
      setSettings(rows);
      setError('');
      return rows;
    } catch (err) {
      setError(err.message);
      return null;
    }
  }, []);
  useEffect(() => {
    load().then((rows) => {
      const row = rows?.find((s) => s.key === 'app_name');
      if (row) setAppName(row.value);
    });
  }, [load]);

  const paused = settings.find((s) => s.key === 'live_monitoring_enabled')?.value === 'false';

  const toggleMonitoring = async () => {
    const value = paused ? 'true' : 'false';
    try {
      await api.put('/settings/live_monitoring_enabled', { value });
      setMonitorMsg({
        kind: 'success',
        text: paused ? 'Live monitoring resumed' : 'Live monitoring paused — historical data is still available',
      });
      load();
    } catch (err) {
      setMonitorMsg({ kind: 'error', text: err.message });
    }
  };

  const changePassword = async (e) => {
    e.preventDefault();
    if (pw.next !== pw.confirm) {
      setPwMsg({ kind: 'error', text: 'New passwords do not match' });
      return;
    }
    try {
      await api.post('/change-password', { current_password: pw.current, new_password: pw.next });
      await refresh().catch(() => {});
      setPw(EMPTY_PASSWORDS);
      setPwMsg({ kind: 'success', text: 'Password changed successfully' });
    } catch (err) {
      setPwMsg({ kind: 'error', text: err.message });
    }
  };

  const saveName = async (e) => {
    e.preventDefault();
    try {
      await api.put('/settings/app_name', { value: appName });
      setNameMsg({ kind: 'success', text: 'Settings saved successfully' });
      load();
      refresh().catch(() => {});
    } catch (err) {
      setNameMsg({ kind: 'error', text: err.message });
    }
  };

  const clearAlerts = async () => {
    if (!window.confirm('Delete all alerts from history? This cannot be undone.')) return;
    try {
      const r = await api.del('/alerts');
      setAlertMsg({ kind: 'success', text: clearedText(r.deleted ?? 0) });
    } catch (err) {
      setAlertMsg({ kind: 'error', text: err.message });
    }
  };

  return (
    <div className="page">
      <PageHeader title="Settings" line="Manage application configuration" />
      <Message kind="error">{error}</Message>
      <Card title="Live Monitoring">
        <p className="muted">
          While live monitoring is active the server samples the host every second and streams the numbers to the
          dashboard. Pausing stops sampling; stored history stays available.
        </p>
        <div className="row">
          <span>
            Status: <strong>{paused ? 'Paused' : 'Active'}</strong>
          </span>
          <button type="button" className="btn" onClick={toggleMonitoring}>
            {paused ? 'Resume' : 'Pause'}
          </button>
        </div>
        {monitorMsg && <Message kind={monitorMsg.kind}>{monitorMsg.text}</Message>}
      </Card>
      <Card title="Change Password">
        <form className="stack narrow" onSubmit={changePassword}>
          <PasswordFields idPrefix="settings-pw" values={pw} onChange={setPw} />
          <div>
            <button type="submit" className="btn btn-primary">
              Change Password
            </button>
          </div>
        </form>
        {pwMsg && <Message kind={pwMsg.kind}>{pwMsg.text}</Message>}
      </Card>
      <Card title="Application Name">
        <form className="row" onSubmit={saveName}>
          <label htmlFor="app-name" className="sr-only">
            Application Name
          </label>
          <input id="app-name" required value={appName} onChange={(e) => setAppName(e.target.value)} />
          <button type="submit" className="btn btn-primary">
            Save
          </button>
        </form>
        {nameMsg && <Message kind={nameMsg.kind}>{nameMsg.text}</Message>}
      </Card>
      <Card title="Alert History">
        <div className="row">
          <button type="button" className="btn btn-danger" onClick={clearAlerts}>
            Clear All Alerts
          </button>
        </div>
        {alertMsg && <Message kind={alertMsg.kind}>{alertMsg.text}</Message>}
      </Card>
      <Card title="System Info">
        <table className="table">
          <tbody>
            {settings.map((s) => (
              <tr key={s.key}>
                <th scope="row">{s.key.replace(/_/g, ' ')}</th>
                <td className="mono">{s.value}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
    </div>
  );
}
