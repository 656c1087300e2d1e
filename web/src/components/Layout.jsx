import { NavLink, Outlet } from 'react-router-dom';
import {
  Activity,
  AppWindow,
  Bell,
  FileText,
  LayoutDashboard,
  LogOut,
  ScrollText,
  Settings,
  Shield,
  SlidersHorizontal,
} from 'lucide-react';
import { useAuth } from '../lib/auth.jsx';

export const NAV = [
  { to: '/dashboard', label: 'Dashboard', icon: LayoutDashboard, end: true },
  { to: '/dashboard/applications', label: 'Applications', icon: AppWindow },
  { to: '/dashboard/firewall', label: 'Firewall', icon: Shield },
  { to: '/dashboard/logs', label: 'Logs', icon: ScrollText },
  { to: '/dashboard/alerts', label: 'Alerts', icon: Bell },
  { to: '/dashboard/reports', label: 'Reports', icon: FileText },
  { to: '/dashboard/alert-settings', label: 'Alert Settings', icon: SlidersHorizontal },
  { to: '/dashboard/settings', label: 'Settings', icon: Settings },
];

export default function Layout() {
  const { user, logout } = useAuth();
  return (
    <div className="frame">
      <aside className="sidebar">
        <div className="brand">
          <Activity className="brand-icon" size={26} aria-hidden="true" />
          <div>
            <div className="brand-name">Torvane Monitor</div>
            <div className="brand-version">v1.0.0</div>
          </div>
        </div>
        <nav aria-label="Main">
          {NAV.map(({ to, label, icon: Icon, end }) => (
            <NavLink key={to} to={to} end={end} className={({ isActive }) => (isActive ? 'nav active' : 'nav')}>
              <Icon size={18} aria-hidden="true" />
              <span>{label}</span>
            </NavLink>
          ))}
        </nav>
        <div className="user-box">
          <div className="user-name">{user?.username}</div>
          <div className="user-role">Administrator</div>
          <button type="button" className="btn btn-ghost" onClick={logout}>
            <LogOut size={16} aria-hidden="true" /> Sign out
          </button>
        </div>
      </aside>
      <main className="content">
        <Outlet />
      </main>
    </div>
  );
}
