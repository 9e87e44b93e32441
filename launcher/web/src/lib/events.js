import { listen, unlisten } from './shell.js';

/**
 * @typedef {import('./records').TaskEvent} TaskEvent
 * @typedef {import('./records').GameEvent} GameEvent
 * @typedef {() => Promise<void>} Unsubscribe
 */

/**
 * Subscribes to a named event from any source; resolves to the function
 * that ends the subscription.
 * @template P
 * @param {string} event
 * @param {(payload: P) => void} callback
 * @returns {Promise<Unsubscribe>}
 */
async function subscribe(event, callback) {
  const id = await listen(event, (e) => callback(/** @type {P} */ (e.payload)));
  return () => unlisten(event, id);
}

/** @param {(payload: TaskEvent) => void} callback */
export const onTask = (callback) => subscribe('task', callback);
/** @param {(payload: GameEvent) => void} callback */
export const onGame = (callback) => subscribe('game', callback);
/** @param {(line: string) => void} callback */
export const onNettest = (callback) => subscribe('nettest', callback);
