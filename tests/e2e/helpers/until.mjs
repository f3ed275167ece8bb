// Polling for a state that comes asynchronously (a process starting or ending,
// a status changing), instead of reading once or sleeping a fixed time.

// Calls `check` until it returns a truthy value, and returns that value. After
// `timeoutMs` it fails with "timed out waiting for <what>"; `what` may be a
// function, called then, to add what is known only at that moment.
export async function until(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
}
