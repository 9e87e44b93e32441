import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness } from './harness.js';
import { info, signedInOutcomes, game } from './fixtures.js';

let harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(() => harness?.stop());

describe('root view', () => {
  it('shows the loading view until app_info answers, then the sign-in card', async () => {
    const h = await harness.open({ app_info: { hold: true } });
    await h.waitHeld('app_info');
    expect(await h.page.locator('#app').innerText()).toBe('Loading…');
    await h.shot('loading');
    await h.release('app_info', { value: info(false) });
    await h.page.locator('[data-view="sign-in"]').waitFor();
    expect(await h.page.locator('.foot').innerText()).toBe('v0.1.0');
    await h.shot('sign-in');
    expect(h.problems).toEqual([]);
    await h.close();
  });

  it('shows only the failure of app_info, in the danger colour', async () => {
    const h = await harness.open({ app_info: { error: { code: 'io', message: 'disk on fire' } } });
    const view = h.page.locator('.center.error');
    await view.waitFor();
    expect(await view.innerText()).toBe('disk on fire');
    expect(await view.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 93, 108)');
    expect(await h.page.locator('#app > *').count()).toBe(1);
    await h.close();
  });

  it('goes straight to the library when signed in, never through the card', async () => {
    const h = await harness.open(signedInOutcomes([game('demo', 'Demo Game')]));
    await h.page.locator('[data-view="library"]').waitFor();
    const seen = await h.page.evaluate(() => document.querySelector('[data-view="sign-in"]'));
    expect(seen).toBeNull();
    await h.close();
  });

  it('shows "v" alone when the version is missing', async () => {
    const h = await harness.open({ app_info: { value: { install_root: '/g', platform: 'linux-x64', user: null } } });
    await h.page.locator('[data-view="sign-in"]').waitFor();
    expect(await h.page.locator('.foot').innerText()).toBe('v');
    await h.close();
  });
});

describe('sign in', () => {
  it('sends the trimmed username and the password as typed, then asks for app_info again', async () => {
    const h = await harness.open({ app_info: { value: info(false) }, login: { hold: true } });
    const button = h.page.getByRole('button', { name: 'Sign in', exact: true }).last();
    await h.page.locator('#u').waitFor();
    expect(await button.isDisabled()).toBe(true);
    await h.page.fill('#u', '  ana  ');
    expect(await button.isDisabled()).toBe(true);
    await h.page.fill('#p', ' secret ');
    await h.page.press('#p', 'Enter');
    await h.waitHeld('login');
    expect(await h.page.locator('form .primary').innerText()).toBe('Signing in…');
    expect(await h.page.locator('form .primary').isDisabled()).toBe(true);
    expect(await h.calls('login')).toEqual([{ cmd: 'login', args: { username: 'ana', password: ' secret ' } }]);

    await h.set('app_info', { value: info(true) });
    await h.set('library', { value: [] });
    await h.set('check_update', { value: null });
    await h.release('login', { value: info(true).user });
    await h.page.locator('[data-view="library"]').waitFor();
    expect((await h.calls('app_info')).length).toBe(2);
    await h.close();
  });

  it('a username of spaces enables the button and signs in with an empty name; a failure shows its message', async () => {
    const h = await harness.open({ app_info: { value: info(false) }, login: { error: { code: 'unauthorized', message: 'not signed in' } } });
    await h.page.fill('#u', '   ');
    await h.page.fill('#p', 'pw');
    await h.page.click('form .primary');
    await h.page.locator('p.error').waitFor();
    expect(await h.page.locator('p.error').innerText()).toBe('not signed in');
    expect((await h.calls('login'))[0].args).toEqual({ username: '', password: 'pw' });
    // Nothing typed is lost.
    expect(await h.page.inputValue('#u')).toBe('   ');
    expect(await h.page.inputValue('#p')).toBe('pw');
    await h.close();
  });
});

describe('invite and reset codes', () => {
  async function toAccountForm(preview) {
    const h = await harness.open({ app_info: { value: info(false) }, invite_preview: { value: preview }, redeem: { hold: true } });
    await h.page.click('text=I have an invite');
    await h.page.fill('#c', '  ABCD-EFGH  ');
    await h.page.click('text=Continue');
    return h;
  }

  it('checks the trimmed code, then redeems with trimmed texts and the password as typed', async () => {
    const h = await toAccountForm({ valid: true, reset: false, games: ['Demo Game', 'Space Game', 'Drift'] });
    await h.page.locator('#np').waitFor();
    expect((await h.calls('invite_preview'))[0].args).toEqual({ code: 'ABCD-EFGH' });
    expect(await h.page.locator('form p.dim').innerText()).toBe('This code gives you access to Demo Game, Space Game, Drift.');
    expect(await h.page.locator('form p.dim strong').count()).toBe(1);
    await h.page.fill('#nu', ' newbie ');
    expect(await h.page.getAttribute('#dn', 'placeholder')).toBe(' newbie ');
    await h.page.fill('#dn', ' New Bie ');
    await h.page.fill('#np', ' pw ');
    await h.page.fill('#np2', ' pw ');
    await h.shot('invite-account');
    await h.page.click('text=Create account');
    await h.waitHeld('redeem');
    expect(await h.page.locator('form .primary').innerText()).toBe('Working…');
    expect((await h.calls('redeem'))[0].args).toEqual({ code: 'ABCD-EFGH', username: 'newbie', password: ' pw ', displayName: 'New Bie' });
    await h.close();
  });

  it('never sends redeem when the passwords differ', async () => {
    const h = await toAccountForm({ valid: true, reset: false, games: [] });
    await h.page.locator('#np').waitFor();
    expect(await h.page.locator('form p.dim').count()).toBe(0);
    await h.page.fill('#nu', 'newbie');
    await h.page.fill('#np', 'one');
    await h.page.fill('#np2', 'one ');
    await h.page.click('text=Create account');
    await h.page.locator('p.error').waitFor();
    expect(await h.page.locator('p.error').innerText()).toBe('The passwords do not match.');
    expect(await h.page.locator('form .primary').innerText()).toBe('Create account');
    expect(await h.calls('redeem')).toEqual([]);
    await h.close();
  });

  // The account form of an invite with the mismatch line is taller than the
  // smallest window: the page then scrolls under the wheel from the card's top
  // to its footer. A card that fits stays centred.
  it.each([
    [1180, 760, true],
    [900, 600, false],
  ])('at %ix%i the card is centred while it fits, and the wheel reaches its top and its footer', async (width, height, fits) => {
    const h = await harness.open({ app_info: { value: info(false) }, invite_preview: { value: { valid: true, reset: false, games: ['Demo Game', 'Space Game'] } } });
    await h.page.setViewportSize({ width, height });
    const card = h.page.locator('[data-view="sign-in"]');
    const centred = async () => {
      const box = await card.boundingBox();
      return Math.abs(box.x - (width - box.width) / 2) <= 1 && Math.abs(box.y - (height - box.height) / 2) <= 1;
    };
    await h.page.locator('#u').waitFor();
    expect(await centred()).toBe(true);

    await h.page.click('text=I have an invite');
    await h.page.fill('#c', 'ABCD-EFGH');
    await h.page.click('text=Continue');
    await h.page.fill('#nu', 'newbie');
    await h.page.fill('#np', 'one');
    await h.page.fill('#np2', 'two');
    await h.page.click('text=Create account');
    await h.page.locator('p.error', { hasText: 'The passwords do not match.' }).waitFor();
    const box = await card.boundingBox();
    expect(box.height <= height).toBe(fits);
    if (fits) expect(await centred()).toBe(true);

    const heading = card.locator('h1');
    const footer = card.locator('.foot');
    const backdrop = h.page.locator('.backdrop');
    const whole = async (locator) => {
      const b = await locator.boundingBox();
      return b.y >= 0 && b.y + b.height <= height;
    };
    const topmost = (locator) => locator.evaluate((el) => {
      const b = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2));
    });
    const wheelUntil = async (locator, dy) => {
      await h.page.mouse.move(width / 2, height / 2);
      for (let turn = 0; turn < 20 && !(await whole(locator)); turn++) {
        const before = await backdrop.evaluate((b) => b.scrollTop);
        await h.page.mouse.wheel(0, dy);
        await h.page.waitForFunction((top) => document.querySelector('.backdrop').scrollTop !== top, before, { timeout: 500 }).catch(() => {});
      }
      return whole(locator);
    };
    expect(await wheelUntil(footer, 120)).toBe(true);
    expect(await topmost(footer)).toBe(true);
    expect(await footer.innerText()).toBe('v0.1.0');
    await h.shot(`invite-mismatch-footer-${width}`);
    expect(await wheelUntil(heading, -120)).toBe(true);
    expect(await topmost(heading)).toBe(true);
    // Scrolled back to its top, the card starts at the window's top edge or below it.
    expect((await card.boundingBox()).y).toBeGreaterThanOrEqual(0);
    await h.shot(`invite-mismatch-top-${width}`);
    expect(await h.calls('redeem')).toEqual([]);
    await h.close();
  });

  it('a preset name fills and locks the username; a reset shows only the password fields', async () => {
    const h = await toAccountForm({ valid: true, preset_username: 'ana', reset: true, games: [] });
    await h.page.locator('#np').waitFor();
    expect(await h.page.locator('form p.dim').innerText()).toBe('Choose a new password for ana.');
    expect(await h.page.locator('#nu').count()).toBe(0);
    expect(await h.page.locator('#dn').count()).toBe(0);
    expect(await h.page.locator('form .primary').innerText()).toBe('Set password');
    await h.page.fill('#np', 'fresh');
    await h.page.fill('#np2', 'fresh');
    await h.page.click('form .primary');
    await h.waitHeld('redeem');
    expect((await h.calls('redeem'))[0].args).toEqual({ code: 'ABCD-EFGH', username: 'ana', password: 'fresh', displayName: '' });
    await h.close();
  });

  it('a preset name on an invite disables the username field and is the display name placeholder', async () => {
    const h = await toAccountForm({ valid: true, preset_username: 'ana', reset: false, games: [] });
    await h.page.locator('#nu').waitFor();
    expect(await h.page.inputValue('#nu')).toBe('ana');
    expect(await h.page.locator('#nu').isDisabled()).toBe(true);
    expect(await h.page.getAttribute('#dn', 'placeholder')).toBe('ana');
    await h.close();
  });

  it('a reset without a preset name leaves the strong element empty', async () => {
    const h = await toAccountForm({ valid: true, reset: true, games: [] });
    await h.page.locator('#np').waitFor();
    expect(await h.page.locator('form p.dim').innerText()).toBe('Choose a new password for .');
    await h.close();
  });

  it('an invalid code keeps the code form; the current tab clears error, passwords and preview', async () => {
    const h = await toAccountForm({ valid: false, reset: false, games: [] });
    await h.page.locator('p.error').waitFor();
    expect(await h.page.locator('p.error').innerText()).toBe('That invite code is not valid or has been used.');
    expect(await h.page.inputValue('#c')).toBe('  ABCD-EFGH  ');
    await h.page.click('text=I have an invite');
    expect(await h.page.locator('p.error').count()).toBe(0);

    await h.set('invite_preview', { value: { valid: true, reset: false, games: [] } });
    await h.page.click('text=Continue');
    await h.page.fill('#np', 'abc');
    await h.page.click('text=I have an invite');
    expect(await h.page.inputValue('#c')).toBe('  ABCD-EFGH  ');
    await h.page.click('text=Continue');
    expect(await h.page.inputValue('#np')).toBe('');
    // The username typed on one tab is there on the other.
    await h.page.fill('#nu', 'kept');
    await h.page.locator('.tabs button', { hasText: 'Sign in' }).click();
    expect(await h.page.inputValue('#u')).toBe('kept');
    await h.close();
  });
});
