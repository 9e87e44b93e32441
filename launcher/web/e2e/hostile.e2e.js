// The page against server content made to break it: ids that name properties
// of every object, words longer than any line, and direction marks that would
// reorder the page's own words.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness } from './harness.js';
import { LONG, game, iconUrl, info, installed, longWordGame, release, signedInOutcomes, user } from './fixtures.js';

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

describe.each([
  { width: 1180, height: 760 },
  { width: 900, height: 600 },
])('words longer than a line, in a window of $width x $height', (viewport) => {
  const open = (outcomes) => harness.open(outcomes, viewport);
  const fails = (code = 'network') => ({ error: { code, message: `cannot reach the server: ${LONG}` } });
  const longUser = { ...user, username: `ana${LONG}`, display_name: `Ana${LONG}` };
  const signedIn = { ...info(true), user: longUser };
  /** @param {string} what @param {string} [oneLine] elements of the page's own words, kept whole */
  const fits = async (h, what, oneLine) => expect(await h.layoutFaults(oneLine), what).toEqual([]);

  it('the sign-in card breaks its failures and the invite texts', async () => {
    const h = await open({
      app_info: { value: info(false) },
      login: fails('unauthorized'),
      invite_preview: { sequence: [
        { value: { valid: true, reset: false, games: [LONG, LONG], preset_username: `ana${LONG}` } },
        { value: { valid: true, reset: true, games: [LONG], preset_username: `ana${LONG}` } },
      ] },
      redeem: fails(),
    });
    await h.page.fill('#u', 'ana');
    await h.page.fill('#p', 'secret');
    await h.page.click('button[type="submit"]');
    await h.page.locator('.card > .error').waitFor();
    await fits(h, 'a failed sign-in');

    await h.page.click('text=I have an invite');
    await h.page.fill('#c', 'ABCD');
    await h.page.click('button[type="submit"]');
    await h.page.fill('#np', 'secret');
    await h.page.fill('#np2', 'secret');
    await h.page.click('button[type="submit"]');
    await h.page.locator('.card > .error').waitFor();
    await fits(h, 'the account form of an invite and its failure');

    await h.page.click('text=I have an invite');
    await h.page.click('button[type="submit"]');
    await h.page.locator('text=Choose a new password for').waitFor();
    await fits(h, 'the reset form');
    await h.shot(`long-words-sign-in-${viewport.width}`);
    await h.close();
  });

  it('the library, its banners and the game page break or cut every server text', async () => {
    const games = [
      longWordGame('demo', { installed: { release_id: 6, version: `1.1.0${LONG}`, size: 1 } }),
      longWordGame('fresh'),
      longWordGame('ready', { installed: { release_id: 7, version: `1.2.0${LONG}`, size: 1 } }),
    ];
    const h = await open(signedInOutcomes(games, {
      app_info: { value: signedIn },
      check_update: { value: { version: `0.2.0${LONG}`, notes: LONG, size: 1, managed: false } },
      install: fails(),
    }));
    await h.waitSubscribed('game');
    await h.page.locator('.banner.update').waitFor();
    await h.page.locator('.actionbar[data-action="update"]').waitFor();
    // Where one line is meant, the text is cut with an ellipsis.
    const cut = '.tile .title, .who > span';
    await fits(h, 'an update to install', `.pill, ${cut}`);
    expect(await h.page.locator(cut).evaluateAll((spans) => spans.map((s) => getComputedStyle(s).textOverflow))).toEqual(
      [...games, 'display name', 'user name'].map(() => 'ellipsis'));

    await h.page.locator('.actionbar button.big').click();
    await h.page.locator('[data-strip="error"]').waitFor();
    await h.emit('task', { game: 'demo', kind: 'installing', progress: null, done: true, error: { code: 'install', message: LONG }, damaged: null });
    await h.page.locator('[data-strip="notice"]').waitFor();
    await fits(h, 'an error strip and a notice');

    await h.set('library', fails());
    await h.page.click('.refresh');
    await h.page.locator('[data-banner="error"]').waitFor();
    await fits(h, 'the error banner');
    await h.shot(`long-words-game-${viewport.width}`);

    for (const [id, action] of [['fresh', 'install'], ['ready', 'play']]) {
      await h.page.click(`[data-game="${id}"]`);
      await h.page.locator(`[data-game="${id}"] .actionbar[data-action="${action}"]`).waitFor();
      await fits(h, `a game to ${action}`);
    }
    await h.close();
  });

  it('the achievements tab breaks names and descriptions', async () => {
    const entry = longWordGame('demo');
    const list = [
      { id: LONG, name: LONG, description: LONG, hidden: false, progress_max: 10, icon: null, progress: 4, unlocked_at: null },
      { id: 'won', name: LONG, description: LONG, hidden: false, progress_max: null, icon: 'aa11', progress: 0, unlocked_at: 1 },
    ];
    const h = await open(signedInOutcomes([entry], {
      app_info: { value: signedIn },
      game_detail: { value: { game: entry, achievements: list, local: entry.local } },
    }));
    await h.page.locator('.tabs button', { hasText: 'Achievements' }).click();
    await h.page.waitForFunction(() => document.querySelectorAll('.ach .icon img').length === 1);
    await fits(h, 'the achievement cards');
    await h.close();
  });

  it('the settings tab keeps long channels, variables and folders inside the form', async () => {
    const entry = longWordGame('demo', {
      installed: installed(7, `1.2.0${LONG}`),
      settings: { channel: `beta${LONG}`, args: LONG, env: [[LONG, LONG]], install_dir: `/data/${LONG}` },
    });
    const h = await open(signedInOutcomes([entry], { app_info: { value: signedIn }, open_path: fails('io') }));
    await h.page.locator('.tabs button', { hasText: 'Settings' }).click();
    await h.page.click('text=Uninstall…');
    await h.page.getByRole('button', { name: 'Open', exact: true }).click();
    await h.page.locator('[data-strip="error"]').waitFor();
    await fits(h, 'the settings form');
    await h.close();
  });

  it('the settings sheet breaks the user names and its failure, and stays inside the window', async () => {
    const h = await open(signedInOutcomes([longWordGame('demo')], {
      app_info: { value: { ...signedIn, install_root: `/home/${LONG}` } },
      open_path: fails('io'),
      set_install_root: { value: null },
    }));
    await h.page.click('.user');
    const sheet = h.page.locator('.sheet');
    await sheet.getByRole('button', { name: 'Save', exact: true }).click();
    await sheet.locator('text=Saved.').waitFor();
    await sheet.getByRole('button', { name: 'Open', exact: true }).click();
    await h.page.locator('.sheet .error').waitFor();
    await fits(h, 'the settings sheet', '.kv > :first-child');
    await h.shot(`long-words-sheet-${viewport.width}`);
    await h.close();
  });

  it('the network panel breaks its progress line, failure and report', async () => {
    const check = (ok) => ({ ok, ms: 1.5, detail: LONG });
    const relay = {
      id: LONG, addr: LONG, dns: check(true), bind: check(true), public_addr: LONG, local_addr: LONG, nat: LONG,
      connect: check(false), ping: { sent: 5, received: 3, loss_pct: 40, min_ms: 1, avg_ms: 2, p95_ms: 3, max_ms: 4, jitter_ms: 1 },
      large: check(true), burst: check(false),
    };
    const h = await open(signedInOutcomes([longWordGame('demo')], { app_info: { value: signedIn }, net_test: { hold: true } }));
    await h.page.click('.tool');
    await h.page.click('button.run');
    await h.waitHeld('net_test');
    await h.emit('nettest', LONG);
    await h.page.waitForFunction(() => document.querySelector('[data-banner="progress"]')?.textContent?.length >= 4000);
    await fits(h, 'a progress line');

    await h.release('net_test', { value: { ok: false, summary: LONG, server: check(true), relays: [relay] } });
    await h.page.locator('[data-card="relay"]').waitFor();
    await fits(h, 'a report', '.what');
    await h.shot(`long-words-network-${viewport.width}`);

    await h.set('net_test', fails());
    await h.page.click('button.run');
    await h.page.locator('[data-banner="error"]').waitFor();
    await fits(h, 'a failed run');
    await h.close();
  });
});

describe("server text in a line with the page's own words", () => {
  // Each value ends in a right-to-left override, some after a stray end of
  // isolation or a paragraph separator: left to act, it reverses the words
  // after it.
  const rlo = (text) => `${text}\u202E`;
  const escaping = (text) => `${text}\u2069\u202E`;
  const breaking = (text) => `${text}\u2029\u202E`;
  const reads = async (h, selector) => {
    await h.page.locator(selector).waitFor();
    const [line] = await h.readingOrder(selector);
    expect.soft(line.shown, selector).toBe(line.text);
  };

  it('the sign-in card reads left to right around game names', async () => {
    const h = await harness.open({
      app_info: { value: info(false) },
      invite_preview: { value: { valid: true, reset: false, games: [escaping('Demo'), breaking('Space'), rlo('Drift')], preset_username: '' } },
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
    const ready = game('ready', 'Ready Game', {
      installed: installed(7, breaking('1.2.0')), channel: rlo('stable'), install_dir: '/home/zoë/Spiele/ready',
    });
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
    // The isolate adds nothing to what a tester copies.
    expect(await h.page.locator('[data-field="installed"] .selectable').textContent()).toBe('/home/zoë/Spiele/ready');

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
