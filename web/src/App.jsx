import { lazy, Suspense } from 'react';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router-dom';
import { AuthProvider, guardTarget, useAuth } from './lib/auth.jsx';
import { Spinner } from './components/ui.jsx';
import Layout from './components/Layout.jsx';
import Login from './pages/Login.jsx';
import ChangePassword from './pages/ChangePassword.jsx';

// Pages behind the frame load on first use, so the sign-in page does not
// wait for the charting code.
const Dashboard = lazy(() => import('./pages/Dashboard.jsx'));
const Applications = lazy(() => import('./pages/Applications.jsx'));
const Firewall = lazy(() => import('./pages/Firewall.jsx'));
const Logs = lazy(() => import('./pages/Logs.jsx'));
const Reports = lazy(() => import('./pages/Reports.jsx'));
const Alerts = lazy(() => import('./pages/Alerts.jsx'));
const AlertSettings = lazy(() => import('./pages/AlertSettings.jsx'));
const Settings = lazy(() => import('./pages/Settings.jsx'));

export function Guard({ kind, children }) {
  const auth = useAuth();
  const target = guardTarget(kind, auth);
  if (target === 'wait') return <Spinner />;
  if (target) return <Navigate to={target} replace />;
  return children;
}

function Page({ children }) {
  return <Suspense fallback={<Spinner />}>{children}</Suspense>;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Navigate to="/dashboard" replace />} />
      <Route
        path="/login"
        element={
          <Guard kind="login">
            <Login />
          </Guard>
        }
      />
      <Route
        path="/change-password"
        element={
          <Guard kind="change-password">
            <ChangePassword />
          </Guard>
        }
      />
      <Route
        path="/dashboard"
        element={
          <Guard kind="frame">
            <Layout />
          </Guard>
        }
      >
        <Route index element={<Page><Dashboard /></Page>} />
        <Route path="applications" element={<Page><Applications /></Page>} />
        <Route path="firewall" element={<Page><Firewall /></Page>} />
        <Route path="logs" element={<Page><Logs /></Page>} />
        <Route path="reports" element={<Page><Reports /></Page>} />
        <Route path="alerts" element={<Page><Alerts /></Page>} />
        <Route path="alert-settings" element={<Page><AlertSettings /></Page>} />
        <Route path="settings" element={<Page><Settings /></Page>} />
        <Route path="*" element={<Navigate to="/dashboard" replace />} />
      </Route>
      <Route path="*" element={<Navigate to="/dashboard" replace />} />
    </Routes>
  );
}

export default function App() {
  return (
    <AuthProvider>
      <BrowserRouter>
        <AppRoutes />
      </BrowserRouter>
    </AuthProvider>
  );
}
