import { useEffect, useState } from 'react';
import { LoaderCircle } from 'lucide-react';

export function Spinner({ label = 'Loading' }) {
  return (
    <div className="spinner" role="status" aria-label={label}>
      <LoaderCircle className="spin" size={28} aria-hidden="true" />
    </div>
  );
}

// A message area: kind is "error", "success", "warning" or "info".
export function Message({ kind = 'error', children }) {
  if (!children) return null;
  return (
    <div className={`msg msg-${kind}`} role={kind === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

// A message that removes itself `ms` milliseconds after it was last set.
export function useFlash(ms) {
  const [flash, setFlash] = useState(null);
  useEffect(() => {
    if (!flash) return undefined;
    const id = setTimeout(() => setFlash(null), ms);
    return () => clearTimeout(id);
  }, [flash, ms]);
  return [flash, setFlash];
}

export function PageHeader({ title, line, children }) {
  return (
    <header className="page-header">
      <div>
        <h1>{title}</h1>
        {line && <p className="muted">{line}</p>}
      </div>
      {children && <div className="page-actions">{children}</div>}
    </header>
  );
}

export function Card({ title, actions, children, className = '' }) {
  return (
    <section className={`card ${className}`}>
      {(title || actions) && (
        <div className="card-head">
          {title && <h2>{title}</h2>}
          {actions}
        </div>
      )}
      {children}
    </section>
  );
}

export function Badge({ tone = 'info', children }) {
  return <span className={`badge badge-${tone}`}>{children}</span>;
}

// Colour for a level or severity text.
export function toneOf(level) {
  switch (level) {
    case 'critical':
    case 'error':
      return 'critical';
    case 'warning':
      return 'warning';
    case 'healthy':
    case 'resolved':
    case 'success':
      return 'healthy';
    default:
      return 'info';
  }
}

export function Tabs({ tabs, current, onChange }) {
  return (
    <div className="tabs" role="tablist">
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={current === t.id}
          className={current === t.id ? 'tab active' : 'tab'}
          onClick={() => onChange(t.id)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}
