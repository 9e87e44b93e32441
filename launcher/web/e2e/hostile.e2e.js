// The page against server content made to break it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness } from './harness.js';
import { game, iconUrl, signedInOutcomes } from './fixtures.js';

let harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(() => harness?.stop());

describe('ids and digests that name properties of objects', () => {
  const names = ['constructor', 'toString', 'valueOf', '__proto__', 'hasOwnProperty'];

  it('each game keeps its own progress and notice, and each icon its own image', async () => {
    const games = names.map((id) => game(id, `Game ${id}`));
    const list = names.map((sha) => ({
      id: sha, name: `Icon ${sha}`, description: '', hidden: false, progress_max: null, icon: sha, progress: 0, unlocked_at: null,
    }));
    const h = await harness.open(signedInOutcomes(games, {
      game_detail: { value: { game: games[0], achievements: list, local: games[0].local } },
      media: { hold: true },
    }));
    await h.waitSubscribed('game');
    expect(await h.page.locator('.tile .status').allInnerTexts()).toEqual(names.map(() => 'Not installed'));

    const notice = h.page.locator('[data-strip="notice"]');
    for (const id of names) {
      await h.page.click(`[data-game="${id}"]`);
      await h.page.locator(`[data-view="game"][data-game="${id}"] .actionbar[data-action="install"]`).waitFor();
      expect(await notice.count(), id).toBe(0);

      const event = { game: id, kind: 'installing', progress: { stage: 'planning' }, done: false, error: null, damaged: null };
      await h.emit('task', event);
      await h.page.locator('.actionbar[data-action="progress"]').waitFor();
      await h.emit('task', { ...event, progress: null, done: true, error: { code: 'install', message: `${id} failed` } });
      await h.page.locator('.actionbar[data-action="install"]').waitFor();
      expect(await notice.locator('.grow').innerText()).toBe(`${id} failed`);
      await notice.getByRole('button', { name: '✕' }).click();
      await notice.waitFor({ state: 'detached' });
    }

    // Until an icon's answer arrives its card shows the glyph; then the image.
    await h.page.click(`[data-game="${names[0]}"]`);
    await h.page.locator('.tabs button', { hasText: 'Achievements' }).click();
    await h.page.waitForFunction((n) => window.__fake.heldCount('media') === n, names.length);
    expect(await h.page.locator('.ach .icon img').count()).toBe(0);
    expect(await h.page.locator('.ach .icon').allInnerTexts()).toEqual(names.map(() => '☆'));
    for (const _ of names) await h.release('media', { value: iconUrl });
    await h.page.waitForFunction((n) => document.querySelectorAll('.ach .icon img').length === n, names.length);
    expect(await h.page.locator('.ach .icon img').evaluateAll((images) => images.map((i) => i.getAttribute('src')))).toEqual(
      names.map(() => iconUrl));
    await h.close();
  });
});
