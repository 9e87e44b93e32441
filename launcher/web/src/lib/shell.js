// The page's side of the launcher's host bridge. Requests go to the host's
// message handler "kel" as JSON text; each answer is JSON text of the form
// {"ok":true,"value":...} or {"ok":false,"error":...}. Events come back
// through window.__kelHost.deliver, which the host calls by subscription id.

const listeners = new Map(); // subscription id -> callback

function bridge() {
  const handler = globalThis.window?.webkit?.messageHandlers?.kel;
  if (!handler) throw 'the launcher host is not available';
  return handler;
}

export async function invoke(cmd, args = {}) {
  const reply = await bridge().postMessage(JSON.stringify({ cmd, args }));
  const answer = JSON.parse(reply);
  if (answer.ok) return answer.value;
  throw answer.error;
}

function deliver(event, id, payload) {
  const callback = listeners.get(id);
  if (callback) callback({ event, id, payload: JSON.parse(payload) });
}

if (globalThis.window && !globalThis.window.__kelHost) {
  Object.defineProperty(globalThis.window, '__kelHost', {
    value: Object.freeze({ deliver }),
  });
}

// Subscribes to a named event from any source; resolves to the subscription id.
export async function listen(event, callback) {
  const id = await invoke('shell:listen', { event });
  listeners.set(id, callback);
  return id;
}

export async function unlisten(event, id) {
  listeners.delete(id);
  await invoke('shell:unlisten', { event, id });
}
