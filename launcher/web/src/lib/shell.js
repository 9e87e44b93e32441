// The page's side of the launcher's host bridge. Requests go to the host's
// message handler "kel" as JSON text; each answer is JSON text of the form
// {"ok":true,"value":...} or {"ok":false,"error":...}. Events come back
// through window.__kelHost.deliver, which the host calls by subscription id.

/** @typedef {(e: { event: string, id: number, payload: unknown }) => void} Listener */

/** @type {Map<number, Listener>} subscription id -> callback */
const listeners = new Map();

function bridge() {
  const handler = globalThis.window?.webkit?.messageHandlers?.kel;
  if (!handler) throw 'the launcher host is not available';
  return handler;
}

/**
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 * @returns {Promise<unknown>}
 */
export async function invoke(cmd, args = {}) {
  const reply = await bridge().postMessage(JSON.stringify({ cmd, args }));
  const answer = JSON.parse(reply);
  if (answer.ok) return answer.value;
  throw answer.error;
}

/** @param {string} event @param {number} id @param {string} payload */
function deliver(event, id, payload) {
  const callback = listeners.get(id);
  if (callback) callback({ event, id, payload: JSON.parse(payload) });
}

if (globalThis.window && !globalThis.window.__kelHost) {
  Object.defineProperty(globalThis.window, '__kelHost', {
    value: Object.freeze({ deliver }),
  });
}

/**
 * Subscribes to a named event from any source; resolves to the subscription id.
 * @param {string} event
 * @param {Listener} callback
 */
export async function listen(event, callback) {
  const id = /** @type {number} */ (await invoke('shell:listen', { event }));
  listeners.set(id, callback);
  return id;
}

/** @param {string} event @param {number} id */
export async function unlisten(event, id) {
  listeners.delete(id);
  await invoke('shell:unlisten', { event, id });
}
