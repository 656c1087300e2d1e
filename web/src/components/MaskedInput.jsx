import { useState } from 'react';
import { Eye, EyeOff } from 'lucide-react';

// What the server shows in place of a stored secret; sent back unchanged it
// keeps the stored value.
export const SECRET_MASK = '********';

// A secret field. It shows whatever it holds (the mask for a stored secret)
// hidden, and the form keeps that value untouched until the user types, so
// an untouched field saves the mask back. Focusing a masked field selects
// it, so typing replaces the mask rather than appending to it.
export default function MaskedInput({ id, value, onChange, ...rest }) {
  const [shown, setShown] = useState(false);
  return (
    <span className="masked">
      <input
        id={id}
        type={shown ? 'text' : 'password'}
        autoComplete="off"
        value={value ?? ''}
        onFocus={(e) => {
          if (e.target.value === SECRET_MASK) e.target.select();
        }}
        onChange={(e) => onChange(e.target.value)}
        {...rest}
      />
      <button
        type="button"
        className="icon-btn"
        aria-label={shown ? 'Hide value' : 'Show value'}
        onClick={() => setShown((s) => !s)}
      >
        {shown ? <EyeOff size={16} /> : <Eye size={16} />}
      </button>
    </span>
  );
}
