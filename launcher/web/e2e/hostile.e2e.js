// The page against server content made to break it: ids that name properties
// of every object, and direction marks that would reorder the page's own words.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness } from './harness.js';
import { game, iconUrl, info, installed, signedInOutcomes, user } from './fixtures.js';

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

describe('server text in a line with the page own words', () => {
  // Each value ends in a right-to-left override, some after a stray end of
  // isolation or a paragraph separator: left to act, it reverses the words
  // after it.
  const rlo = (text) => `${text}\u202E`;
  const escaping = (text) => `${text}\u2069\u202E`;
  const breaking = (text) => `${text}\u2029\u202E`;
  const reads = async (h, selector) => {
    const [line] = await h.readingOrder(selector);
    expect.soft(line.shown, selector).toBe(line.text);
  };

  it('the sign-in card reads left to right around game names', async () => {
    const h = await harness.open({
      app_info: { value: info(false) },
      invite_preview: { value: { valid: true, reset: false, games: [rlo('Demo'), escaping('Space'), breaking('Drift')], preset_username: '' } },
    });
    await h.page.click('text=I have an invite');
    await h.page.fill('#c', 'ABCD');
    await h.page.click('button[type="submit"]');
    await reads(h, 'p.dim:has-text("This code gives you access to")');
    await h.close();
  });

  it('the library, game page, settings sheet and network panel read left to right around server values', async () => {
    const entry = game('demo', 'Demo Game', {
      installed: installed(6, escaping('1.1.0')), install_dir: rlo('/games/demo'),
    });
    const ready = game('ready', 'Ready Game', { installed: installed(7, breaking('1.2.0')), channel: rlo('stable') });
    const relay = {
      id: escaping('eu-1'), addr: '127.0.0.1:7400', dns: { ok: true, ms: 1, detail: '' }, bind: { ok: true, ms: 1, detail: '' },
      public_addr: rlo('203.0.113.5:50000'), local_addr: '10.0.0.2:50000', nat: null, connect: { ok: true, ms: 1, detail: '' },
      ping: null, large: null, burst: null,
    };
    const h = await harness.open(signedInOutcomes([entry, ready], {
      app_info: { value: { ...info(true), user: { ...user, display_name: escaping('Moderator'), username: rlo('tester') } } },
      check_update: { value: { version: breaking('0.2.0'), notes: rlo('Faster.'), size: 1, managed: true } },
      net_test: { value: { ok: true, summary: 'Online play should work.', server: { ok: true, ms: 1, detail: '' }, relays: [relay] } },
    }));
    await h.page.locator('.banner.update').waitFor();
    await reads(h, '.banner.update span');
    await reads(h, '.actionbar[data-action="update"] button.ghost');
    await reads(h, '[data-field="installed"]');

    await h.page.click('[data-game="ready"]');
    await reads(h, '.actionbar[data-action="play"] .faint');

    await h.page.click('.user');
    await reads(h, '.account .kv:first-child span:last-child');
    await h.page.locator('.sheet').getByRole('button', { name: 'Close', exact: true }).click();

    await h.page.click('.tool');
    await h.page.click('button.run');
    await h.page.locator('[data-card="relay"]').waitFor();
    await reads(h, '[data-card="relay"] h2');
    await reads(h, '[data-row="Your address"] .val');
    await h.close();
  });
});
