// The server's lists may repeat a name or an id: every view still shows each
// entry, in the order received, instead of throwing and leaving the page empty.
// (A .svelte. module, so that the settings form can be reactive state.)
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AchievementsTab from './AchievementsTab.svelte';
import GamePage from './GamePage.svelte';
import GameSettingsTab from './GameSettingsTab.svelte';
import LibraryShell from './LibraryShell.svelte';
import { installHost } from './lib/testHost.js';
import { game, info, release } from '../e2e/fixtures.js';

const twoStables = game('demo', 'Demo Game', {}, {
  channels: [
    { name: 'stable', release: release(7, '1.2.0') },
    { name: 'beta', release: release(8, '1.3.0-beta') },
    { name: 'stable', release: release(9, '1.2.1') },
  ],
});

/** @param {[string, string][]} env */
function settingsForm(env) {
  const form = $state({ channel: null, args: '', env, folder: '', saved: '', confirm: false });
  return form;
}

const achievement = (id, name, unlocked_at) => ({ id, name, description: '', hidden: false, icon: null, progress: 0, unlocked_at });

const cases = [
  {
    what: 'library tiles with one game id twice',
    component: LibraryShell,
    props: { info: info(true), onSignedOut: () => {} },
    host: {
      library: { value: [game('demo', 'Demo Game'), game('space', 'Space Game'), game('demo', 'Demo Game Again')] },
      check_update: { value: null },
      game_detail: { error: { code: 'network', message: 'offline' } },
      'shell:listen': { value: 1 },
      'shell:unlisten': { value: null },
    },
    selector: '.tile .title',
    shown: ['Demo Game', 'Space Game', 'Demo Game Again'],
  },
  {
    what: 'channel cards with one name twice',
    component: GamePage,
    props: { game: twoStables, onDismiss: () => {}, onChanged: () => {} },
    host: { game_detail: { error: { code: 'network', message: 'offline' } } },
    selector: '.card',
    shown: [expect.stringContaining('1.2.0'), expect.stringContaining('1.3.0-beta'), expect.stringContaining('1.2.1')],
  },
  {
    what: 'channel options with one name twice',
    component: GameSettingsTab,
    props: { game: twoStables, busy: false, form: settingsForm([]), runAction: async () => {}, error: '' },
    selector: '#channel option',
    shown: ['Default (stable)', 'stable — 1.2.0', 'beta — 1.3.0-beta', 'stable — 1.2.1'],
  },
  {
    what: 'environment rows with one name twice',
    component: GameSettingsTab,
    props: { game: game('demo', 'Demo Game'), busy: false, form: settingsForm([['MODE', 'a'], ['MODE', 'a']]), runAction: async () => {}, error: '' },
    selector: '.envrow input[placeholder="NAME"]',
    value: true,
    shown: ['MODE', 'MODE'],
  },
  {
    what: 'achievement cards with one id twice, newest first',
    component: AchievementsTab,
    props: { achievements: [achievement('dup', 'Old', 100), achievement('dup', 'New', 200), achievement('dup', 'Locked', null)] },
    selector: '.ach .name',
    shown: ['New', 'Old', 'Locked'],
  },
];

let component;
afterEach(() => {
  if (component) unmount(component);
  component = undefined;
  document.body.innerHTML = '';
});

describe('repeated entries from the server', () => {
  it.each(cases)('$what', async ({ component: Component, props, host = {}, selector, value = false, shown }) => {
    installHost(host);
    const target = document.createElement('div');
    document.body.appendChild(target);
    component = mount(Component, { target, props });
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
    const entries = [...target.querySelectorAll(selector)];
    expect(entries.map((e) => (value ? /** @type {HTMLInputElement} */ (e).value : e.textContent.trim()))).toEqual(shown);
  });
});
