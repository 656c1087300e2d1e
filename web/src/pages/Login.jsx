import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { Activity } from 'lucide-react';
import { useAuth } from '../lib/auth.jsx';
import { Message } from '../components/ui.jsx';

export default function Login() {
  const { login } = useAuth();
  const navigate = useNavigate();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  async function submit(e) {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const mustChange = await login(username, password);
      navigate(mustChange ? '/change-password' : '/dashboard', { replace: true });
    } catch (err) {
      setError(err?.message || 'Login failed');
      setBusy(false);
    }
  }

  return (
    <div className="auth-page">
      <div className="auth-title">
        <Activity className="brand-icon" size={36} aria-hidden="true" />
        <h1>Torvane Monitor</h1>
        <p className="muted">Server monitoring &amp; log analysis</p>
      </div>
      <form className="card auth-card" onSubmit={submit}>
        <h2>Sign in</h2>
        <p className="muted">Enter your credentials to access the dashboard</p>
        <Message kind="error">{error}</Message>
        <label htmlFor="login-username">Username</label>
        <input
          id="login-username"
          autoComplete="username"
          required
          value={username}
          onChange={(e) => setUsername(e.target.value)}
        />
        <label htmlFor="login-password">Password</label>
        <input
          id="login-password"
          type="password"
          autoComplete="current-password"
          required
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? 'Signing in...' : 'Sign in'}
        </button>
      </form>
    </div>
  );
}
