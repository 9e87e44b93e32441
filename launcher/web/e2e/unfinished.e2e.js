// A game whose folder keeps it from being played: a commit or an uninstall
// that did not finish, or a folder that cannot be read. The library and the
// page show the back end's words for it and offer only the step that clears
// it, never play or a fresh install.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness } from './harness.js';
import { LONG, game, installed, longWordGame, signedInOutcomes } from './fixtures.js';

let harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(() => harness?.stop());

const unfinishedInstall = {
  code: 'install_unfinished',
  message: 'the last install or update did not finish; repair or update the game to complete it',
};
const unfinishedUninstall = {
  code: 'uninstall_unfinished',
  message: 'the last uninstall did not finish; uninstall the game again to complete it',
};
const unreadable = { code: 'io', message: 'Input/output error (os error 5)' };

const demo = (local) => game('demo', 'Demo Game', local);

async function openLibrary(games, extra = {}) {
  const h = await harness.open(signedInOutcomes(games, extra));
  await h.page.locator('[data-view="library"]').waitFor();
  await h.waitSubscribed('game');
  return h;
}

describe('a folder that keeps its game from being played', () => {
  // name, local state, tile status, action bar, its buttons, whether the strip is an error
  const cases = [
    ['an unfinished update to the release on offer', { installed: installed(7), blocked: unfinishedInstall },
      'Install not finished', 'finish-install', ['Repair'], false],
    ['an unfinished install while another release is on offer', { installed: installed(6, '1.1.0'), blocked: unfinishedInstall },
      'Install not finished', 'finish-install', ['Repair', 'Update to 1.2.0'], false],
    ['an unfinished uninstall', { blocked: unfinishedUninstall }, 'Uninstall not finished', 'finish-uninstall',
      ['Finish uninstall'], false],
    ['a folder that cannot be read', { blocked: unreadable }, 'Folder cannot be read', 'unreadable', ['Cannot play'], true],
  ];

  it.each(cases)('%s: the tile and the page say so and offer only the step that clears it', async (name, local, status, action, buttons, error) => {
    const h = await openLibrary([demo(local), game('ready', 'Ready Game', { installed: installed(7) })]);
    const tile = h.page.locator('[data-game="demo"] .status');
    expect(await tile.innerText()).toBe(status);
    expect(await tile.getAttribute('title')).toBe(local.blocked.message);
    expect(await tile.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 200, 87)');
    expect(await h.page.locator('[data-game="ready"] .status').getAttribute('title')).toBeNull();

    const bar = h.page.locator(`.actionbar[data-action="${action}"]`);
    await bar.waitFor();
    expect(await bar.locator('button').allInnerTexts()).toEqual(buttons);
    const strip = h.page.locator('[data-strip="blocked"]');
    expect(await strip.innerText()).toBe(local.blocked.message);
    expect(await strip.getAttribute('class')).toContain(error ? 'error' : 'warn');
    for (const word of ['Play', 'Install'])
      expect(await h.page.getByRole('button', { name: word, exact: true }).count(), word).toBe(0);
    if (action === 'unreadable') expect(await bar.locator('button.big').isDisabled()).toBe(true);
    await h.shot(`game-${action}`);

    // The settings tab neither verifies files it cannot measure nor lets the
    // folder move away from the files still in it.
    await h.page.locator('.tabs button', { hasText: 'Settings' }).click();
    expect(await h.page.locator('#folder').isDisabled()).toBe(action !== 'unreadable');
    const verify = h.page.getByRole('button', { name: 'Verify files', exact: true });
    if ((await verify.count()) > 0) expect(await verify.isDisabled()).toBe(true);
    await h.close();
  });

  it('the step runs as any action, and the reloaded entry is the game again', async () => {
    const h = await openLibrary([demo({ installed: installed(6, '1.1.0'), blocked: unfinishedInstall })], {
      verify: { value: null },
      install: { value: null },
    });
    await h.page.locator('.actionbar[data-action="finish-install"]').waitFor();
    expect(await h.page.locator('[data-field="installed"]').innerText()).toBe(
      'Unfinished install of 1.1.0 (1.5 GB) in /home/ana/.local/share/kel/games/demo');

    await h.set('library', { value: [demo({ task: 'repairing', installed: installed(6, '1.1.0'), blocked: unfinishedInstall })] });
    await h.page.getByRole('button', { name: 'Repair', exact: true }).click();
    await h.page.locator('.actionbar[data-action="working"]').waitFor();
    expect((await h.calls('verify'))[0].args).toEqual({ id: 'demo', repair: true });
    expect(await h.page.locator('[data-game="demo"] .status').innerText()).toBe('Working…');

    await h.set('library', { value: [demo({ installed: installed(7) })] });
    await h.emit('task', { game: 'demo', kind: 'repairing', progress: null, done: true, error: null, damaged: null });
    await h.page.locator('.actionbar[data-action="play"]').waitFor();
    expect(await h.page.locator('[data-strip="blocked"]').count()).toBe(0);
    expect(await h.page.locator('[data-game="demo"] .status').innerText()).toBe('Ready');

    // The update offered beside the repair is an install, and an unfinished
    // uninstall is finished by the uninstall command.
    await h.set('library', { value: [demo({ installed: installed(6, '1.1.0'), blocked: unfinishedInstall })] });
    await h.page.click('.refresh');
    await h.page.getByRole('button', { name: 'Update to 1.2.0', exact: true }).click();
    await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'install'));
    expect((await h.calls('install'))[0].args).toEqual({ id: 'demo' });

    await h.set('uninstall', { error: { code: 'install', message: 'remove /games/demo/data.pak: Operation not permitted (os error 1)' } });
    await h.set('library', { value: [demo({ blocked: unfinishedUninstall })] });
    await h.page.click('.refresh');
    await h.page.getByRole('button', { name: 'Finish uninstall', exact: true }).click();
    await h.page.locator('[data-strip="error"]').waitFor();
    expect(await h.page.locator('[data-strip="error"]').innerText()).toBe(
      'remove /games/demo/data.pak: Operation not permitted (os error 1)');
    expect((await h.calls('uninstall'))[0].args).toEqual({ id: 'demo' });
    expect(await h.page.locator('[data-strip="blocked"]').innerText()).toBe(unfinishedUninstall.message);
    await h.close();
  });

  it.each([
    { width: 1180, height: 760 },
    { width: 900, height: 600 },
  ])('a message of one long word breaks inside its strip, in a window of $width x $height', async (viewport) => {
    const h = await harness.open(
      signedInOutcomes([longWordGame('demo', { installed: installed(6, `1.1.0${LONG}`), blocked: { code: 'install_unfinished', message: LONG } })]),
      viewport,
    );
    await h.page.locator('[data-strip="blocked"]').waitFor();
    expect(await h.layoutFaults('.tile .title')).toEqual([]);
    await h.close();
  });
});
