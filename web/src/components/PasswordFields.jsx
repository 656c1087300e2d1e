export const PASSWORD_HINT = 'Min 8 characters with uppercase, lowercase, and a number';

// Current, new (with the hint) and confirmation; ids are prefixed with `idPrefix`.
export default function PasswordFields({ idPrefix, values, onChange }) {
  const set = (key) => (e) => onChange({ ...values, [key]: e.target.value });
  return (
    <>
      <label htmlFor={`${idPrefix}-current`}>Current Password</label>
      <input
        id={`${idPrefix}-current`}
        type="password"
        autoComplete="current-password"
        required
        value={values.current}
        onChange={set('current')}
      />
      <label htmlFor={`${idPrefix}-new`}>New Password</label>
      <input
        id={`${idPrefix}-new`}
        type="password"
        autoComplete="new-password"
        required
        minLength={8}
        aria-describedby={`${idPrefix}-hint`}
        value={values.next}
        onChange={set('next')}
      />
      <p id={`${idPrefix}-hint`} className="hint">
        {PASSWORD_HINT}
      </p>
      <label htmlFor={`${idPrefix}-confirm`}>Confirm New Password</label>
      <input
        id={`${idPrefix}-confirm`}
        type="password"
        autoComplete="new-password"
        required
        minLength={8}
        value={values.confirm}
        onChange={set('confirm')}
      />
    </>
  );
}

export const EMPTY_PASSWORDS = { current: '', next: '', confirm: '' };
