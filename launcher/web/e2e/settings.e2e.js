import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness } from './harness.js';
import { game, info, installed, signedInOutcomes } from './fixtures.js';

let harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(() => harness?.stop());

async function openLibrary(games, extra = {}) {
  const h = await harness.open(signedInOutcomes(games, extra));
  await h.page.locator('[data-view="game"]').waitFor();
  await h.waitSubscribed('game');
  return h;
}
const settingsTab = (h) => h.page.locator('.tabs button', { hasText: 'Settings' }).click();

describe('game settings tab', () => {
  it('saves the record built from the form and keeps the form as typed', async () => {
    const entry = game('demo', 'Demo Game', { settings: { channel: null, args: '--old', env: [['KEEP', '1']], install_dir: null } });
    const h = await openLibrary([entry], { save_game_settings: { value: null } });
    await settingsTab(h);
    expect(await h.page.locator('#channel option').allInnerTexts()).toEqual(['Default (stable)', 'stable — 1.2.0', 'beta — 1.3.0-beta', 'nightly — empty']);
    expect(await h.page.locator('#channel option[value="nightly"]').isDisabled()).toBe(true);
    expect(await h.page.inputValue('#args')).toBe('--old');
    await h.page.selectOption('#channel', 'beta');
    await h.page.fill('#args', '--windowed');
    await h.page.click('text=+ Add variable');
    await h.page.click('text=+ Add variable');
    const rows = h.page.locator('.envrow');
    await rows.nth(1).locator('input').nth(0).fill('  FPS ');
    await rows.nth(1).locator('input').nth(1).fill(' 144 ');
    await h.page.fill('#folder', '  /data/games/demo  ');
    expect(await h.page.getAttribute('#folder', 'placeholder')).toBe('/home/ana/.local/share/kel/games/demo');
    await h.shot('game-settings');
    await h.page.click('text=Save settings');
    await h.page.locator('.saved').waitFor();
    expect(await h.page.locator('.saved').innerText()).toBe('Saved');
    expect((await h.calls('save_game_settings'))[0].args).toEqual({
      id: 'demo',
      settings: { channel: 'beta', args: '--windowed', env: [['KEEP', '1'], ['FPS', ' 144 ']], install_dir: '/data/games/demo' },
    });
    // The blank row stays in the form; the tab keeps its copy across tab switches.
    expect(await rows.count()).toBe(3);
    await h.page.locator('.tabs button', { hasText: 'Overview' }).click();
    await settingsTab(h);
    expect(await h.page.inputValue('#args')).toBe('--windowed');
    expect(await h.page.locator('.saved').innerText()).toBe('Saved');

    // Removing a row and choosing the default channel saves null.
    await h.page.locator('.envrow').nth(0).getByRole('button', { name: '✕' }).click();
    await h.page.selectOption('#channel', '');
    await h.page.fill('#folder', '   ');
    await h.page.click('text=Save settings');
    await h.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'save_game_settings').length === 2);
    expect((await h.calls('save_game_settings'))[1].args.settings).toEqual({ channel: null, args: '--windowed', env: [['FPS', ' 144 ']], install_dir: null });
    await h.close();
  });

  it('a failed save shows in the error strip and no "Saved"; a stored channel the game lacks is chosen by none', async () => {
    const entry = game('demo', 'Demo Game', { task: 'installing', settings: { channel: 'gone', args: '', env: [], install_dir: null } },
      { channels: [{ name: 'beta', release: { id: 8, version: '2.0', notes: '', created_at: 1, platforms: [] } }] });
    const h = await openLibrary([entry], { save_game_settings: { error: { code: 'busy', message: 'wait for the current task to finish before moving the install' } } });
    await settingsTab(h);
    expect(await h.page.locator('#channel option').first().innerText()).toBe('Default (first available)');
    expect(await h.page.locator('#channel').evaluate((s) => s.selectedIndex)).toBe(-1);
    // busy: a task runs.
    expect(await h.page.locator('text=Save settings').isDisabled()).toBe(true);
    await h.close();

    const free = game('demo', 'Demo Game', { settings: { channel: 'gone', args: '', env: [], install_dir: null } });
    const h2 = await openLibrary([free], { save_game_settings: { error: { code: 'io', message: 'disk full (os error 28)' } } });
    await settingsTab(h2);
    await h2.page.click('text=Save settings');
    await h2.page.locator('[data-strip="error"]').waitFor();
    expect(await h2.page.locator('[data-strip="error"]').innerText()).toBe('disk full (os error 28)');
    expect(await h2.page.locator('.saved').count()).toBe(0);
    expect((await h2.calls('save_game_settings'))[0].args.settings.channel).toBe('gone');
    await h2.close();
  });

  it('an installed game offers verify, repair and a confirmed uninstall that closes after a failure', async () => {
    const entry = game('demo', 'Demo Game', { installed: installed(7) });
    const h = await openLibrary([entry], {
      verify: { value: null },
      open_path: { error: { code: 'not_found', message: 'that folder does not exist yet' } },
      uninstall: { error: { code: 'running', message: 'close the game first' } },
    });
    await settingsTab(h);
    expect(await h.page.locator('#folder').isDisabled()).toBe(true);
    expect(await h.page.locator('.note').innerText()).toBe('Uninstall to move the game to another folder.');
    await h.page.click('text=Open');
    await h.page.locator('[data-strip="error"]').waitFor();
    expect(await h.page.locator('[data-strip="error"]').innerText()).toBe('that folder does not exist yet');
    expect((await h.calls('open_path'))[0].args).toEqual({ path: '/home/ana/.local/share/kel/games/demo' });

    await h.page.click('text=Verify files');
    await h.page.getByRole('button', { name: 'Repair' }).click();
    expect((await h.calls('verify')).map((c) => c.args.repair)).toEqual([false, true]);

    await h.page.click('text=Uninstall…');
    expect(await h.page.locator('.form .dim').innerText()).toBe('Delete 1.5 GB?');
    await h.shot('game-settings-uninstall');
    await h.page.click('text=Keep');
    expect(await h.page.locator('text=Uninstall…').count()).toBe(1);
    await h.page.click('text=Uninstall…');
    await h.page.getByRole('button', { name: 'Uninstall', exact: true }).click();
    await h.page.locator('[data-strip="error"]').waitFor();
    await h.page.locator('text=Uninstall…').waitFor();
    expect(await h.page.locator('[data-strip="error"]').innerText()).toBe('close the game first');
    await h.close();
  });

  // The page is taller than the window once a notice shows and a variable is
  // added: the form scrolls with the main area under the wheel, the separator
  // and verify, repair and uninstall come after the save row, and whatever
  // the wheel brings into the window is the topmost thing where it is drawn.
  it.each([
    [1180, 760],
    [900, 600],
  ])('at %ix%i with a notice showing and a variable added, the wheel reaches save, verify, repair and uninstall, and nothing covers them', async (width, height) => {
    const entry = game('demo', 'Demo Game', { installed: installed(7), settings: { channel: null, args: '', env: [['A', '1'], ['B', '2']], install_dir: null } });
    const h = await openLibrary([entry], { verify: { value: null }, save_game_settings: { value: null } });
    await h.page.setViewportSize({ width, height });
    await h.waitSubscribed('task');
    await h.emit('task', { game: 'demo', kind: 'verifying', progress: null, done: true, error: null, damaged: ['data/a.pak'] });
    await h.page.locator('[data-strip="notice"]').waitFor();
    await settingsTab(h);
    const form = h.page.locator('.form');
    await form.getByRole('button', { name: '+ Add variable' }).click();
    expect(await h.page.locator('.envrow').count()).toBe(3);

    // The save row, the separator and the row of upkeep buttons, in the form's flow.
    const save = form.getByRole('button', { name: 'Save settings', exact: true });
    const row = ['Verify files', 'Repair', 'Uninstall…'].map((name) => form.getByRole('button', { name, exact: true }));
    const order = await form.evaluate((f) => {
      const items = [...f.children];
      const at = (el) => items.indexOf(el.closest('.form > *'));
      const save = [...f.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save settings');
      const verify = [...f.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Verify files');
      const line = f.querySelector('hr');
      const box = (el) => el.getBoundingClientRect();
      return {
        items: [at(save), at(line), at(verify), items.length],
        stacked: box(save).bottom <= box(line).top && box(line).bottom <= box(verify).top,
        positions: [save, line, verify].map((el) => getComputedStyle(el.closest('.form > *')).position),
      };
    });
    expect(order).toEqual({ items: [4, 5, 6, 7], stacked: true, positions: ['static', 'static', 'static'] });

    // What the wheel brings fully into the window is hit at its centre.
    const main = h.page.locator('main');
    const wheelTo = async (button) => {
      await h.page.mouse.move(width - 200, height / 2);
      for (let turn = 0; turn < 40; turn++) {
        const box = await button.boundingBox();
        if (box && box.y >= 0 && box.y + box.height <= height && box.x + box.width <= width) return box;
        const before = await main.evaluate((m) => m.scrollTop);
        await h.page.mouse.wheel(0, 120);
        await h.page.waitForFunction((top) => document.querySelector('main').scrollTop !== top, before, { timeout: 500 }).catch(() => {});
      }
      throw new Error('the wheel did not bring the button into the window');
    };
    const hitAtCentre = (button) => button.evaluate((b) => {
      const box = b.getBoundingClientRect();
      return document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2) === b;
    });

    const saveBox = await wheelTo(save);
    expect(await hitAtCentre(save)).toBe(true);
    await h.page.mouse.click(saveBox.x + saveBox.width / 2, saveBox.y + saveBox.height / 2);
    await h.page.locator('.saved').waitFor();
    expect((await h.calls('save_game_settings'))[0].args.settings.env).toEqual([['A', '1'], ['B', '2']]);
    await h.shot(`game-settings-saved-${width}`);

    for (const button of row) {
      await wheelTo(button);
      expect(await hitAtCentre(button)).toBe(true);
    }
    const verifyBox = await row[0].boundingBox();
    await h.page.mouse.click(verifyBox.x + verifyBox.width / 2, verifyBox.y + verifyBox.height / 2);
    await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'verify'));
    expect((await h.calls('verify'))[0].args).toEqual({ id: 'demo', repair: false });
    await h.shot(`game-settings-scrolled-${width}`);
    await h.close();
  });

  it('a running game disables verify, repair and uninstall, not save', async () => {
    const h = await openLibrary([game('demo', 'Demo Game', { installed: installed(7), running: true })]);
    await settingsTab(h);
    for (const name of ['Verify files', 'Repair', 'Uninstall…']) expect(await h.page.getByRole('button', { name, exact: true }).isDisabled()).toBe(true);
    expect(await h.page.getByRole('button', { name: 'Save settings' }).isDisabled()).toBe(false);
    await h.close();
  });
});

describe('settings sheet', () => {
  async function openSheet(extra = {}, appInfo = info(true)) {
    const h = await openLibrary([game('demo', 'Demo Game')], { app_info: { value: appInfo }, ...extra });
    await h.page.click('.user');
    await h.page.locator('[role="dialog"][aria-label="Settings"]').waitFor();
    return h;
  }

  it('saves the trimmed folder, opens it as typed, and shows who and what runs', async () => {
    const h = await openSheet({ set_install_root: { value: null }, open_path: { error: { code: 'not_found', message: 'that folder does not exist yet' } } });
    expect(await h.page.inputValue('#root')).toBe('/home/ana/.local/share/kel/games');
    expect(await h.page.locator('.kv').allInnerTexts()).toEqual(['Signed in as\nAna Tester (@ana)', 'Launcher\nv0.1.0 · linux-x64']);
    await h.page.fill('#root', '  /mnt/games  ');
    await h.page.click('.sheet >> text=Save');
    await h.page.locator('.sheet p.dim').waitFor();
    expect(await h.page.locator('.sheet p.dim').innerText()).toBe('Saved. New installs go here; existing games stay where they are.');
    expect((await h.calls('set_install_root'))[0].args).toEqual({ path: '/mnt/games' });
    expect(await h.page.inputValue('#root')).toBe('  /mnt/games  ');
    await h.page.click('.sheet >> text=Open');
    await h.page.locator('.sheet p.error').waitFor();
    expect((await h.calls('open_path'))[0].args).toEqual({ path: '  /mnt/games  ' });
    expect(await h.page.locator('.sheet p.dim').count()).toBe(1);
    await h.shot('settings-sheet');

    // Closing by the scrim and opening again starts afresh.
    await h.page.mouse.click(20, 20);
    await h.page.locator('.sheet').waitFor({ state: 'detached' });
    await h.page.click('.user');
    expect(await h.page.inputValue('#root')).toBe('/home/ana/.local/share/kel/games');
    expect(await h.page.locator('.sheet p').count()).toBe(0);
    await h.close();
  });

  // Install folders differ at their end: the field takes the width the row
  // leaves beside Save and Open and, while it is not being edited, shows the
  // end of a long path.
  it.each([
    [1180, 760],
    [900, 600],
  ])('at %ix%i the folder field, Save and Open stand in one row and the field shows the end of a long path', async (width, height) => {
    const root = '/home/ana/.local/share/kel/games/prototypes/nightly-builds/studio-vorn/long-folder-name-that-tells-them-apart-2024';
    const h = await openSheet({ set_install_root: { value: null } }, { ...info(true), install_root: root });
    await h.page.setViewportSize({ width, height });
    const field = h.page.locator('#root');
    const shown = () => field.evaluate((f) => ({ end: f.scrollLeft + f.clientWidth >= f.scrollWidth - 1, scrolls: f.scrollWidth > f.clientWidth }));
    const sheet = await h.page.locator('.sheet').evaluate((s) => {
      const box = s.getBoundingClientRect();
      const style = getComputedStyle(s);
      const left = box.left + s.clientLeft + parseFloat(style.paddingLeft);
      return { left, right: left + s.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) };
    });
    const [box, saveBox, openBox] = await Promise.all(
      [field, h.page.locator('.sheet').getByRole('button', { name: 'Save', exact: true }), h.page.locator('.sheet').getByRole('button', { name: 'Open', exact: true })].map((l) => l.boundingBox()),
    );
    // One band: the same top and bottom for the three.
    for (const other of [saveBox, openBox]) {
      expect(other.y).toBeCloseTo(box.y, 0);
      expect(other.y + other.height).toBeCloseTo(box.y + box.height, 0);
    }
    expect(box.x).toBeCloseTo(sheet.left, 0);
    expect(saveBox.x - (box.x + box.width)).toBeCloseTo(6, 0);
    expect(openBox.x - (saveBox.x + saveBox.width)).toBeCloseTo(6, 0);
    expect(openBox.x + openBox.width).toBeCloseTo(sheet.right, 0);
    expect(await shown()).toEqual({ end: true, scrolls: true });

    // Edited at its start, the field follows the caret; left, it shows the end again.
    await field.click();
    await h.page.keyboard.press('Home');
    await h.page.keyboard.type('/mnt');
    expect((await shown()).end).toBe(false);
    await h.page.locator('.sheet h2').click();
    await h.page.waitForFunction(() => {
      const f = /** @type {HTMLInputElement} */ (document.querySelector('#root'));
      return f.scrollLeft + f.clientWidth >= f.scrollWidth - 1;
    });
    expect(await h.page.inputValue('#root')).toBe(`/mnt${root}`);
    await h.page.click('.sheet >> text=Save');
    await h.page.locator('.sheet p.dim').waitFor();
    expect((await h.calls('set_install_root'))[0].args).toEqual({ path: `/mnt${root}` });
    await h.shot(`settings-sheet-long-folder-${width}`);
    await h.close();
  });

  it('a failed save is cleared by the next save', async () => {
    const h = await openSheet({ set_install_root: { sequence: [{ error: { code: 'io', message: 'read-only file system (os error 30)' } }, { value: null }] } });
    await h.page.click('.sheet >> text=Save');
    await h.page.locator('.sheet p.error').waitFor();
    await h.page.click('.sheet >> text=Save');
    await h.page.locator('.sheet p.dim').waitFor();
    expect(await h.page.locator('.sheet p.error').count()).toBe(0);
    await h.close();
  });

  it('shows "unknown platform" when app_info has none', async () => {
    const h = await openSheet({}, { ...info(true), platform: null });
    expect(await h.page.locator('.kv').nth(1).innerText()).toBe('Launcher\nv0.1.0 · unknown platform');
    await h.close();
  });

  it('signs out and returns to the sign-in card', async () => {
    const h = await openSheet({ logout: { value: null } });
    await h.set('app_info', { value: info(false) });
    await h.page.click('text=Sign out');
    await h.page.locator('[data-view="sign-in"]').waitFor();
    await h.close();
  });

  it('a sign-out that failed to remove the stored sign-in goes to the sign-in card, which says so', async () => {
    const h = await openSheet({ logout: { error: { code: 'io', message: 'Permission denied (os error 13)' } } });
    // The back end has signed out in memory all the same.
    await h.set('app_info', { value: info(false) });
    await h.page.click('text=Sign out');
    const note = h.page.locator('[data-view="sign-in"] [data-field="sign-out-failure"]');
    await note.waitFor();
    expect(await note.innerText()).toBe('The stored sign-in could not be removed, so the next start may sign you in again.\nPermission denied (os error 13)');
    expect(await h.page.locator('[data-view="library"]').count()).toBe(0);
    expect((await h.calls('app_info')).length).toBe(2);
    await h.shot('sign-out-kept-session');
    await h.close();
  });
});

describe('update banner', () => {
  it('offers the restart, shows "Updating…" while applying and a failure in the error banner', async () => {
    const h = await openLibrary([game('demo', 'Demo Game')], {
      check_update: { value: { version: '0.2.0', notes: 'Faster start.', size: 1000, managed: false } },
      apply_update: { hold: true },
    });
    const banner = h.page.locator('.banner.update');
    await banner.waitFor();
    expect(await banner.locator('span').innerText()).toBe('Vorn Game Launcher 0.2.0 is available. Faster start.');
    await h.shot('update-banner');
    await banner.getByRole('button').click();
    await h.waitHeld('apply_update');
    expect(await banner.getByRole('button').innerText()).toBe('Updating…');
    expect(await banner.getByRole('button').isDisabled()).toBe(true);
    await h.release('apply_update', { error: { code: 'busy', message: 'close your games and wait for downloads before updating the launcher' } });
    await h.page.locator('[data-banner="error"]').waitFor();
    expect(await h.page.locator('[data-banner="error"]').innerText()).toBe('close your games and wait for downloads before updating the launcher Retry');
    expect(await banner.getByRole('button').isDisabled()).toBe(false);
    await h.close();
  });

  it('a managed launcher gets no button; a failed check shows nothing', async () => {
    const h = await openLibrary([game('demo', 'Demo Game')], { check_update: { value: { version: '0.2.0', notes: '', size: 1, managed: true } } });
    const banner = h.page.locator('.banner.update');
    await banner.waitFor();
    expect(await banner.innerText()).toBe('Vorn Game Launcher 0.2.0 is available. Update it with your package manager.');
    expect(await banner.getByRole('button').count()).toBe(0);
    await h.close();

    const h2 = await openLibrary([game('demo', 'Demo Game')], { check_update: { error: { code: 'update', message: 'bad signature' } } });
    await h2.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'check_update'));
    expect(await h2.page.locator('.banner').count()).toBe(0);
    await h2.close();
  });
});
