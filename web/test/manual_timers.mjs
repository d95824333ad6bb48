import assert from 'node:assert/strict';

// Timers that run only when the test fires them; `pending` holds what the connection asked
// for (its callback and delay in ms).
export function manualTimers() {
  const pending = new Map();
  let next = 1;
  return {
    pending,
    setTimeout: (fn, ms) => (pending.set(next, { fn, ms }), next++),
    clearTimeout: (id) => pending.delete(id),
    // Runs the one pending timer; returns its delay in seconds.
    fire() {
      assert.equal(pending.size, 1, 'one retry is pending');
      const [[id, { fn, ms }]] = pending;
      pending.delete(id);
      fn();
      return ms / 1000;
    },
  };
}
