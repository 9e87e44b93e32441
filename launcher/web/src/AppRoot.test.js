import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AppRoot from './AppRoot.svelte';
import { installHost } from './lib/testHost.js';

const info = (user) => ({ version: '0.1.0', install_root: '/home/t/.local/share/kel/games', platform: 'linux-x64', user });

let component;
afterEach(() => {
  if (component) unmount(component);
  component = undefined;
  document.body.innerHTML = '';
});

async function render() {
  const target = document.createElement('div');
  document.body.appendChild(target);
  component = mount(AppRoot, { target });
  flushSync();
  const loading = target.textContent.trim();
  await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
  return { target, loading };
}

describe('AppRoot', () => {
  it('shows the loading view, then the sign-in card when nobody is signed in', async () => {
    installHost({ app_info: { value: info(null) } });
    const { target, loading } = await render();
    expect(loading).toBe('Loading…');
    expect(target.querySelector('[data-view="sign-in"]')).not.toBeNull();
    expect(target.querySelector('.foot').textContent).toBe('v0.1.0');
    expect(target.querySelector('[data-view="library"]')).toBeNull();
  });

  it('goes straight to the library when signed in', async () => {
    installHost({
      app_info: { value: info({ id: 1, username: 'ana', display_name: 'Ana', is_admin: false }) },
      library: { value: [] },
      check_update: { value: null },
      'shell:listen': { value: 1 },
      'shell:unlisten': { value: null },
    });
    const { target } = await render();
    expect(target.querySelector('[data-view="sign-in"]')).toBeNull();
    expect(target.querySelector('[data-view="library"] .who').textContent).toContain('@ana');
  });

  // The back end signs out in memory even when session.json stays behind.
  it.each([
    { what: 'a clean sign-out shows the card alone', logout: { value: null }, note: null },
    {
      what: 'a stored sign-in that could not be removed is named on the card with the system text',
      logout: { error: { code: 'io', message: 'Permission denied (os error 13)' } },
      note: ['The stored sign-in could not be removed, so the next start may sign you in again.', 'Permission denied (os error 13)'],
    },
  ])('sign out from the settings sheet: $what', async ({ logout, note }) => {
    const outcomes = {
      app_info: { value: info({ id: 1, username: 'ana', display_name: 'Ana', is_admin: false }) },
      library: { value: [] },
      check_update: { value: null },
      'shell:listen': { value: 1 },
      'shell:unlisten': { value: null },
      logout,
    };
    installHost(outcomes);
    const { target } = await render();
    target.querySelector('.user').click();
    flushSync();
    outcomes.app_info = { value: info(null) };
    [...target.querySelectorAll('.sheet button')].find((b) => b.textContent === 'Sign out').click();
    for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
    expect(target.querySelector('[data-view="library"]')).toBeNull();
    expect(target.querySelector('[data-view="sign-in"]')).not.toBeNull();
    const shown = target.querySelector('[data-field="sign-out-failure"]');
    if (note === null) expect(shown).toBeNull();
    else expect([shown.firstChild.textContent.trim(), shown.querySelector('span').textContent]).toEqual(note);
  });

  it('shows only the failure message when app_info fails', async () => {
    installHost({ app_info: { error: { code: 'io', message: 'disk on fire' } } });
    const { target } = await render();
    const view = target.querySelector('.center.error');
    expect(view.textContent).toBe('disk on fire');
    expect(target.children.length).toBe(1);
  });
});
