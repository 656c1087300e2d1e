import { createContext, useCallback, useContext, useEffect, useMemo, useState } from 'react';
import { api, clearToken, getToken, setToken } from './api.js';

const AuthContext = createContext(null);

// The signed-in user (the profile of /api/me) and the sign-in actions.
export function AuthProvider({ children }) {
  const [user, setUser] = useState(null);
  const [loading, setLoading] = useState(() => Boolean(getToken()));

  // A token that no longer yields a profile is dropped: the user is signed out.
  const loadProfile = useCallback(async () => {
    try {
      const me = await api.get('/me');
      setUser(me);
      return me;
    } catch (err) {
      clearToken();
      setUser(null);
      throw err;
    }
  }, []);

  useEffect(() => {
    if (!getToken()) return;
    loadProfile()
      .catch(() => {})
      .finally(() => setLoading(false));
  }, [loadProfile]);

  const login = useCallback(
    async (username, password) => {
      const answer = await api.post('/login', { username, password });
      setToken(answer.token);
      await loadProfile();
      return Boolean(answer.must_change_password);
    },
    [loadProfile],
  );

  const logout = useCallback(() => {
    clearToken();
    setUser(null);
  }, []);

  const value = useMemo(
    () => ({ user, loading, login, logout, refresh: loadProfile }),
    [user, loading, login, logout, loadProfile],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth() {
  return useContext(AuthContext);
}

// The value of a setting from the profile, or `fallback`.
export function settingOf(user, key, fallback) {
  const row = user?.settings?.find((s) => s.key === key);
  return row && row.value !== '' ? row.value : fallback;
}

// Where a guarded route sends the user: 'wait' while the profile loads,
// a path to redirect to, or null to show the page.
export function guardTarget(kind, { user, loading }) {
  if (loading) return 'wait';
  switch (kind) {
    case 'login':
      if (!user) return null;
      return user.must_change_password ? '/change-password' : '/dashboard';
    case 'change-password':
      if (!user) return '/login';
      return user.must_change_password ? null : '/dashboard';
    default:
      if (!user) return '/login';
      return user.must_change_password ? '/change-password' : null;
  }
}
