import { describe, expect, it } from 'vitest';
import { achievementGlyph, isUnlocked, sortAchievements } from './achievements.js';

const ach = (id, over = {}) => ({ id, name: id, description: '', hidden: false, progress_max: null, icon: null, progress: 0, unlocked_at: null, ...over });

describe('achievements', () => {
  it('sorts the latest unlock first, locked last, equal times in the server order', () => {
    const list = [ach('locked1'), ach('old', { unlocked_at: 100 }), ach('zero', { unlocked_at: 0 }), ach('tieA', { unlocked_at: 300 }),
      ach('tieB', { unlocked_at: 300 }), ach('locked2')];
    expect(sortAchievements(list).map((a) => a.id)).toEqual(['tieA', 'tieB', 'old', 'locked1', 'zero', 'locked2']);
    expect(list[0].id).toBe('locked1');
  });

  it.each([
    ['unlocked', { unlocked_at: 5 }, true, '★'],
    ['unlocked and hidden', { unlocked_at: 5, hidden: true }, true, '★'],
    ['locked and hidden', { hidden: true }, false, '?'],
    ['locked', {}, false, '☆'],
    ['unlocked_at 0 is locked', { unlocked_at: 0 }, false, '☆'],
  ])('%s', (_name, over, unlocked, glyph) => {
    expect(isUnlocked(ach('a', over))).toBe(unlocked);
    expect(achievementGlyph(ach('a', over))).toBe(glyph);
  });
});
