import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { KeyRound } from 'lucide-react';
import { api } from '../lib/api.js';
import { useAuth } from '../lib/auth.jsx';
import { Message } from '../components/ui.jsx';
import PasswordFields, { EMPTY_PASSWORDS } from '../components/PasswordFields.jsx';

export default function ChangePassword() {
  const { refresh } = useAuth();
  const navigate = useNavigate();
  const [values, setValues] = useState(EMPTY_PASSWORDS);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  async function submit(e) {
    e.preventDefault();
    setError('');
    if (values.next !== values.confirm) {
      setError('New passwords do not match');
      return;
    }
    setBusy(true);
    try {
      await api.post('/change-password', {
        current_password: values.current,
        new_password: values.next,
      });
      await refresh();
      navigate('/dashboard', { replace: true });
    } catch (err) {
      setError(err?.message || 'Failed to change password');
      setBusy(false);
    }
  }

  return (
    <div className="auth-page">
      <div className="auth-title">
        <KeyRound className="brand-icon" size={36} aria-hidden="true" />
        <h1>Change Password</h1>
        <p className="muted">You must change your password before continuing</p>
      </div>
      <form className="card auth-card" onSubmit={submit}>
        <p className="muted">For security, the default password must be changed on first login.</p>
        <Message kind="error">{error}</Message>
        <PasswordFields idPrefix="forced" values={values} onChange={setValues} />
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? 'Updating...' : 'Update Password'}
        </button>
      </form>
    </div>
  );
}
