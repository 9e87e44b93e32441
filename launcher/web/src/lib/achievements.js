// Order and looks of the achievement cards.

/** @typedef {import('./records').Achievement} Achievement */

/** @param {Achievement} a */
export const isUnlocked = (a) => !!a.unlocked_at;

/**
 * Latest unlock first, locked last; equal keys keep the server's order.
 * @param {Achievement[]} list
 */
export function sortAchievements(list) {
  return list
    .map((a, index) => ({ a, index }))
    .sort((x, y) => (y.a.unlocked_at ?? 0) - (x.a.unlocked_at ?? 0) || x.index - y.index)
    .map(({ a }) => a);
}

/** @param {Achievement} a */
export function achievementGlyph(a) {
  if (isUnlocked(a)) return '★';
  return a.hidden ? '?' : '☆';
}
