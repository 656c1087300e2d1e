import { useEffect, useRef } from 'react';

// Runs fn at once and then every `ms` while mounted and `active`; a change
// in `deps` starts over. The timer ends with the page.
export function usePoll(fn, ms, deps = [], active = true) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    if (!active) return undefined;
    saved.current();
    const id = setInterval(() => saved.current(), ms);
    return () => clearInterval(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ms, active, ...deps]);
}
