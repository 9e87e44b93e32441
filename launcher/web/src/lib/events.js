import { listen, unlisten } from './shell.js';

// Each resolves to a function that ends the subscription.
async function subscribe(event, callback) {
  const id = await listen(event, (e) => callback(e.payload));
  return () => unlisten(event, id);
}

export const onTask = (callback) => subscribe('task', callback);
export const onGame = (callback) => subscribe('game', callback);
export const onNettest = (callback) => subscribe('nettest', callback);
