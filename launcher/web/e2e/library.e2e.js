import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness } from './harness.js';
import { achievements, game, info, installed, signedInOutcomes } from './fixtures.js';

let harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(() => harness?.stop());

const demo = (local = {}, over = {}) => game('demo', 'Demo Game', local, over);
const other = game('space', 'Space Game Deluxe', { installed: installed(7, '1.2.0') });

async function openLibrary(games, extra = {}) {
  const h = await harness.open(signedInOutcomes(games, extra));
  await h.page.locator('[data-view="library"]').waitFor();
  if (games.length > 0) await h.waitSubscribed('game');
  return h;
}

const statusOf = (h, id) => h.page.locator(`[data-game="${id}"] .status`).innerText();
const actionBar = (h) => h.page.locator('.actionbar');

describe('library shell', () => {
  it('an empty library shows the empty texts and selects nothing', async () => {
    const h = await openLibrary([]);
    await h.page.locator('.nothing').waitFor();
    expect(await h.page.locator('.list .empty').innerText()).toBe('No games yet. Ask for access and they will show up here.');
    expect(await h.page.locator('.nothing').innerText()).toBe('Nothing to show yet.');
    expect(await h.page.locator('.tile').count()).toBe(0);
    await h.close();
  });

  it('a failed first load shows the banner with Retry; Retry reloads and clears it', async () => {
    const h = await harness.open(signedInOutcomes([], { library: { error: { code: 'network', message: 'cannot reach the server: refused' } } }));
    const banner = h.page.locator('[data-banner="error"]');
    await banner.waitFor();
    expect(await banner.innerText()).toBe('cannot reach the server: refused Retry');
    expect(await h.page.locator('.list .empty').count()).toBe(1);
    expect(await h.page.locator('.nothing').count()).toBe(1);
    await h.set('library', { value: [demo()] });
    await h.page.click('text=Retry');
    await h.page.locator('[data-view="game"]').waitFor();
    expect(await banner.count()).toBe(0);
    await h.close();
  });

  it('an unauthorized library signs out, even when logout fails, and shows the sign-in card', async () => {
    const h = await harness.open(signedInOutcomes([], {
      app_info: { sequence: [{ value: info(true) }, { value: info(false) }] },
      library: { error: { code: 'unauthorized', message: 'not signed in' } },
      logout: { error: { code: 'network', message: 'cannot reach the server: refused' } },
    }));
    await h.page.locator('[data-view="sign-in"]').waitFor();
    expect((await h.calls()).map((c) => c.cmd)).toEqual(['app_info', 'library', 'logout', 'app_info']);
    expect(await h.page.inputValue('#u')).toBe('');
    await h.close();
  });

  it('tiles read their status, and the selection follows the list', async () => {
    const games = [
      demo(),
      game('space', 'Space Game Deluxe', { installed: installed(6, '1.1.0') }),
      game('drift', 'hyper-light drifter', { installed: installed(7) }),
      game('busy', 'Busy', { task: 'verifying' }),
      game('play', 'Played', { running: true, installed: installed(6) }),
      game('none', 'Nothing Yet', { target_release: null, target_version: null, channel: null }, { channels: [{ name: 'stable' }] }),
    ];
    const h = await openLibrary(games);
    const statuses = [];
    for (const g of games) statuses.push(await statusOf(h, g.id));
    expect(statuses).toEqual(['Not installed', 'Update available', 'Ready', 'Working…', 'Playing', 'No builds yet']);
    expect(await h.page.locator('[data-game="drift"] .square').innerText()).toBe('HL');
    expect(await h.page.locator('[data-game="space"] .status').evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 122, 69)');
    expect(await h.page.locator('.tile.on').getAttribute('data-game')).toBe('demo');
    await h.shot('library');

    // The selected game is gone from the next load: the first game is chosen.
    await h.page.click('[data-game="drift"]');
    await h.page.locator('[data-view="game"][data-game="drift"]').waitFor();
    await h.set('library', { value: games.filter((g) => g.id !== 'drift') });
    await h.page.click('.refresh');
    await h.page.locator('[data-view="game"][data-game="demo"]').waitFor();
    await h.close();
  });

  it('a reload keeping the selection keeps the same page and hands it the new entry', async () => {
    const h = await openLibrary([demo()]);
    await h.page.locator('.tabs button', { hasText: 'Settings' }).click();
    await h.page.fill('#args', '--typed');
    await h.set('library', { value: [demo({ installed: installed(7) })] });
    await h.page.click('.refresh');
    await h.page.locator('#folder:disabled').waitFor();
    // The same instance: the tab and the typed text stay.
    expect(await h.page.inputValue('#args')).toBe('--typed');
    await h.close();
  });
});

describe('events', () => {
  it('progress from task events fills the bar, then the final event leaves its notice and reloads', async () => {
    const h = await openLibrary([demo({ task: null })]);
    await h.waitSubscribed('task');
    const base = (progress) => ({ game: 'demo', kind: 'installing', progress, done: false, error: null, damaged: null });
    await h.emit('task', base({ stage: 'planning' }));
    await h.page.locator('.progress .stage').waitFor();
    expect(await h.page.locator('.progress .stage').innerText()).toBe('Checking for changes…');
    expect(await statusOf(h, 'demo')).toBe('Working…');

    await h.emit('task', base({ stage: 'downloading', done: 805306368, total: 1610612736, files_done: 3, files_total: 12 }));
    await h.page.waitForFunction(() => document.querySelector('.progress .stage')?.textContent?.startsWith('Downloading'));
    expect(await h.page.locator('.progress .stage').innerText()).toBe('Downloading · 768 MB of 1.5 GB · 3/12 files');
    expect(await h.page.locator('.progress .fill').getAttribute('style')).toContain('width: 50%');
    await h.page.waitForTimeout(300); // the bar's width transition
    await h.shot('game-progress');

    await h.emit('task', base({ stage: 'done', version: '1.2.0' }));
    await h.page.waitForFunction(() => document.querySelector('.progress .stage')?.textContent === 'Installing…');
    expect(await h.page.locator('.progress .fill').getAttribute('style')).toContain('width: 0%');

    const loadsBefore = (await h.calls('library')).length;
    await h.set('library', { value: [demo({ installed: installed(7) })] });
    await h.emit('task', { ...base(null), done: true });
    await h.page.locator('[data-strip="notice"]').waitFor();
    expect(await h.page.locator('[data-strip="notice"] .grow').innerText()).toBe('Up to date.');
    await h.page.locator('.actionbar[data-action="play"]').waitFor();
    expect((await h.calls('library')).length).toBe(loadsBefore + 1);
    expect(await h.page.locator('.actionbar .faint').innerText()).toBe('1.2.0 · stable');
    await h.close();
  });

  it('task outcomes set notices by the rules; a cancel leaves none; Repair starts a repair', async () => {
    const h = await openLibrary([demo({ installed: installed(7) })]);
    await h.waitSubscribed('task');
    const end = (over) => ({ game: 'demo', kind: 'verifying', progress: null, done: true, error: null, damaged: null, ...over });
    const notice = h.page.locator('[data-strip="notice"]');

    await h.emit('task', end({ damaged: ['bin/game', 'data/a.pak', 'data/b.pak'] }));
    await notice.waitFor();
    expect(await notice.locator('.grow').innerText()).toBe('3 damaged or missing file(s). Use Repair to fix them.');
    expect(await notice.getAttribute('class')).toContain('warn');
    await h.shot('game-notice-damaged');

    await h.set('verify', { value: null });
    await notice.getByRole('button', { name: 'Repair' }).click();
    await notice.waitFor({ state: 'detached' });
    expect((await h.calls('verify'))[0].args).toEqual({ id: 'demo', repair: true });

    await h.emit('task', end({ kind: 'installing', error: { code: 'cancelled', message: 'cancelled' } }));
    await h.page.waitForTimeout(100);
    expect(await notice.count()).toBe(0);

    await h.emit('task', end({ error: { code: 'no_space', message: 'not enough disk space: need 10 MiB more, 1 MiB free' } }));
    await notice.waitFor();
    expect(await notice.locator('.grow').innerText()).toBe('not enough disk space: need 10 MiB more, 1 MiB free');
    expect(await notice.getAttribute('class')).toContain('error');

    // A repair that ends well leaves the earlier notice.
    await h.emit('task', end({ kind: 'repairing' }));
    await h.page.waitForTimeout(100);
    expect(await notice.locator('.grow').innerText()).toContain('not enough disk space');
    await notice.getByRole('button', { name: '✕' }).click();
    expect(await notice.count()).toBe(0);

    await h.emit('task', end({ damaged: [] }));
    await notice.waitFor();
    expect(await notice.locator('.grow').innerText()).toBe('All files verified.');
    await h.close();
  });

  it('game events reload the library and leave notices for bad exits', async () => {
    const h = await openLibrary([demo({ installed: installed(7) })]);
    await h.set('library', { value: [demo({ installed: installed(7), running: true })] });
    await h.emit('game', { game: 'demo', running: true, exit_code: null, error: null });
    await h.page.locator('.actionbar[data-action="playing"]').waitFor();
    expect(await statusOf(h, 'demo')).toBe('Playing');
    await h.shot('game-playing');

    const detailsBefore = (await h.calls('game_detail')).length;
    await h.set('library', { value: [demo({ installed: installed(7) })] });
    await h.emit('game', { game: 'demo', running: false, exit_code: -1, error: null });
    await h.page.locator('[data-strip="notice"]').waitFor();
    expect(await h.page.locator('[data-strip="notice"] .grow').innerText()).toBe('The game exited with code -1.');
    // The game ended while its page was open: its details are asked for again.
    await h.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'game_detail').length > n, detailsBefore);

    await h.emit('game', { game: 'demo', running: false, exit_code: 2, error: { code: 'network', message: 'cannot reach the server: refused' } });
    await h.page.waitForFunction(() => document.querySelector('[data-strip="notice"]')?.textContent?.includes('Playtime'));
    expect(await h.page.locator('[data-strip="notice"] .grow').innerText()).toBe('Playtime not recorded: cannot reach the server: refused');
    await h.close();
  });
});

describe('game page', () => {
  const cases = [
    ['not installed', demo(), 'install', ['Install'], '1.5 GB · stable'],
    ['no release for any channel', demo({ target_release: null, target_version: null, channel: null }, { channels: [{ name: 'stable' }, { name: 'beta' }] }),
      'no-builds', ['No builds yet'], null],
    ['installed', demo({ installed: installed(7) }), 'play', ['Play'], '1.2.0 · stable'],
    ['an update', demo({ installed: installed(6, '1.1.0') }), 'update', ['Update to 1.2.0', 'Play 1.1.0 anyway'], null],
    ['running with an update', demo({ installed: installed(6, '1.1.0'), running: true }), 'playing', ['Playing', 'Force quit'], null],
    ['a task without progress', demo({ task: 'installing' }), 'working', ['Working…'], null],
    ['a release without platforms', demo({}, { channels: [{ name: 'stable', release: { id: 7, version: '1.2.0', notes: '', created_at: 1, platforms: [] } }] }),
      'install', ['Install'], ' · stable'],
  ];
  it.each(cases)('the action bar of a game %s', async (name, entry, action, buttons, faint) => {
    const h = await openLibrary([entry]);
    const bar = h.page.locator(`.actionbar[data-action="${action}"]`);
    await bar.waitFor();
    expect(await bar.locator('button').allInnerTexts()).toEqual(buttons);
    if (faint !== null) expect(await bar.locator('.faint').textContent()).toBe(faint);
    if (action === 'no-builds' || action === 'working' || action === 'playing')
      expect(await bar.locator('button.big').isDisabled()).toBe(true);
    if (action === 'playing')
      expect(await bar.locator('button.big').evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).opacity])).toEqual(['rgb(79, 209, 139)', '1']);
    if (action === 'no-builds') expect(await h.page.locator('.card .faint').allInnerTexts()).toEqual(['Nothing published yet', 'Nothing published yet']);
    if (action === 'update') await h.shot('game-update');
    await h.close();
  });

  it('shows the hero facts, channel cards and the installed line', async () => {
    const h = await openLibrary([demo({ installed: installed(7), channel: 'stable' })]);
    await h.page.locator('.cards').waitFor();
    expect(await h.page.locator('.facts span').allInnerTexts()).toEqual(['2 h 1 min played', '· last played 3 h ago', '· 1/3 achievements']);
    expect(await h.page.locator('.tabs .pill').innerText()).toBe('1/3');
    expect(await h.page.locator('.card.current').getAttribute('data-channel')).toBe('stable');
    expect(await h.page.locator('.card.current .pill').innerText()).toBe('selected');
    expect(await h.page.locator('[data-channel="stable"] .faint').innerText()).toBe('published 2 days ago · 1.5 GB');
    expect(await h.page.locator('[data-channel="stable"] .notes').innerText()).toBe('Faster loading.\nFewer crashes.');
    expect(await h.page.locator('[data-field="installed"]').innerText()).toBe(
      'Installed 1.2.0 (1.5 GB) in /home/ana/.local/share/kel/games/demo');
    await h.shot('game-overview');
    await h.close();
  });

  it('leaves out empty facts and the tab pill', async () => {
    const h = await openLibrary([demo({}, { last_played_at: 0, achievements_total: 0, achievements_unlocked: 0, playtime_seconds: 0 })]);
    await h.page.locator('.facts').waitFor();
    expect(await h.page.locator('.facts span').allInnerTexts()).toEqual(['never played']);
    expect(await h.page.locator('.tabs .pill').count()).toBe(0);
    await h.close();
  });

  it('runs actions through one path: failures in the error strip, successes reload; Cancel shows nothing', async () => {
    const h = await openLibrary([demo()], { install: { error: { code: 'no_release', message: 'nothing has been published to your channels yet' } } });
    const loads = (await h.calls('library')).length;
    await h.page.getByRole('button', { name: 'Install', exact: true }).click();
    const strip = h.page.locator('[data-strip="error"]');
    await strip.waitFor();
    expect(await strip.innerText()).toBe('nothing has been published to your channels yet');
    expect((await h.calls('library')).length).toBe(loads);

    await h.set('install', { value: null });
    await h.set('library', { value: [demo({ task: 'installing' })] });
    await h.page.getByRole('button', { name: 'Install', exact: true }).click();
    await h.page.locator('.actionbar[data-action="working"]').waitFor();
    expect(await strip.count()).toBe(0);

    await h.emit('task', { game: 'demo', kind: 'installing', progress: { stage: 'applying', done: 2, total: 8 }, done: false, error: null, damaged: null });
    await h.page.locator('.progress').waitFor();
    expect(await h.page.locator('.progress .stage').innerText()).toBe('Unpacking · 2/8');
    await h.set('cancel', { error: { code: 'x', message: 'ignored' } });
    await h.page.getByRole('button', { name: 'Cancel', exact: true }).click();
    expect((await h.calls('cancel'))[0].args).toEqual({ id: 'demo' });
    await h.page.waitForTimeout(100);
    expect(await strip.count()).toBe(0);
    await h.close();
  });
});

describe('achievements tab', () => {
  it('asks for each icon once, sorts, and keeps bars inside their track', async () => {
    const list = [
      ...achievements,
      { id: 'over', name: 'Over', description: 'Too much.', hidden: false, progress_max: 10, icon: 'bb22', progress: 25, unlocked_at: null },
      { id: 'neg', name: 'Negative', description: 'Broken server.', hidden: false, progress_max: 10, icon: null, progress: -4, unlocked_at: null },
      { id: 'zero', name: 'No max', description: '', hidden: false, progress_max: 0, icon: null, progress: 3, unlocked_at: 0 },
    ];
    const entry = demo();
    const h = await openLibrary([entry], {
      game_detail: { value: { game: entry, achievements: list, local: entry.local } },
      media: { hold: true },
    });
    await h.page.locator('.tabs button', { hasText: 'Achievements' }).click();
    await h.page.locator('.grid').waitFor();
    expect(await h.page.locator('.summary .count').innerText()).toBe('1 of 6 unlocked');
    expect(await h.page.locator('.ach').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-achievement')))).toEqual(
      ['first', 'secret', 'collector', 'over', 'neg', 'zero']);
    // Two achievements share "aa11": two requests in all, one per hash.
    await h.page.waitForFunction(() => window.__fake.heldCount('media') === 2);
    expect((await h.calls('media')).map((c) => c.args.sha)).toEqual(['aa11', 'bb22']);
    const glyphs = await h.page.locator('.ach .icon').allInnerTexts();
    expect(glyphs).toEqual(['★', '?', '☆', '☆', '☆', '☆']);
    const widths = await h.page.locator('.ach .mini .fill').evaluateAll((fills) =>
      fills.map((f) => [f.style.width, f.getBoundingClientRect().width <= f.parentElement.getBoundingClientRect().width]));
    expect(widths).toEqual([['40%', true], ['100%', true], ['0%', true]]);
    expect(await h.page.locator('[data-achievement="over"] .when').innerText()).toBe('25 / 10');
    expect(await h.page.locator('[data-achievement="zero"] .when').count()).toBe(0);
    expect(await h.page.locator('[data-achievement="first"] .when').innerText()).toBe('Unlocked 1 h ago');

    await h.release('media', { value: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==' });
    await h.release('media', { error: { code: '', message: 'server answered 404' } });
    await h.page.waitForFunction(() => document.querySelectorAll('.ach .icon img').length === 2);
    expect(await h.page.locator('[data-achievement="over"] .icon').innerText()).toBe('☆');
    await h.shot('game-achievements');

    // Switching tabs makes a new tab instance, which asks again.
    await h.page.locator('.tabs button', { hasText: 'Overview' }).click();
    await h.page.locator('.tabs button', { hasText: 'Achievements' }).click();
    await h.page.waitForFunction(() => window.__fake.heldCount('media') === 2);
    expect((await h.calls('game_detail')).length).toBe(3);
    await h.close();
  });

  it('an empty list says so; nothing unlocked gives an empty summary bar', async () => {
    const entry = demo();
    const h = await openLibrary([entry], { game_detail: { value: { game: entry, achievements: [], local: entry.local } } });
    await h.page.locator('.tabs button', { hasText: 'Achievements' }).click();
    await h.page.locator('text=This game has no achievements yet.').waitFor();
    await h.set('game_detail', { value: { game: entry, achievements: achievements.slice(1), local: entry.local } });
    await h.page.locator('.tabs button', { hasText: 'Achievements' }).click();
    await h.page.locator('.summary').waitFor();
    expect(await h.page.locator('.summary .count').innerText()).toBe('0 of 2 unlocked');
    expect(await h.page.locator('.summary .fill').getAttribute('style')).toContain('width: 0%');
    expect(await h.page.locator('.ach.locked').count()).toBe(2);
    await h.close();
  });
});
