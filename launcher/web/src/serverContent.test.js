// Views given what a hostile server may send.
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AchievementsTab from './AchievementsTab.svelte';
import GameSettingsTab from './GameSettingsTab.svelte';
import LibraryShell from './LibraryShell.svelte';
import { installHost } from './lib/testHost.js';
import { game, info, release } from '../e2e/fixtures.js';

let component;
afterEach(() => {
  if (component) unmount(component);
  component = undefined;
  document.body.innerHTML = '';
});

async function render(Component, props) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  component = mount(Component, { target, props });
  await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
  return target;
}

// Game ids and icon hashes are any text the server chose, also the names that
// every plain object answers from its prototype.
describe('ids and hashes that name object properties', () => {
  const names = ['constructor', 'toString', 'valueOf', '__proto__', 'hasOwnProperty'];

  it('games hold no progress or notice of their own until an event brings one', async () => {
    installHost({
      library: { value: names.map((id) => game(id, `Game ${id}`)) },
      check_update: { value: null },
      game_detail: { error: { code: 'network', message: 'offline' } },
      'shell:listen': { value: 1 },
      'shell:unlisten': { value: null },
    });
    const target = await render(LibraryShell, { info: info(true), onSignedOut: () => {} });
    expect([...target.querySelectorAll('.tile .status')].map((s) => s.textContent)).toEqual(names.map(() => 'Not installed'));
    expect(target.querySelector('.actionbar').dataset.action).toBe('install');
    expect(target.querySelector('[data-strip="notice"]')).toBeNull();
  });

  it('icons that were never answered show their glyph', async () => {
    installHost({ media: { error: { code: '', message: 'server answered 404' } } });
    const achievements = names.map((sha) => ({
      id: sha, name: sha, description: '', hidden: false, progress_max: null, icon: sha, progress: 0, unlocked_at: null,
    }));
    const target = await render(AchievementsTab, { achievements });
    expect(target.querySelectorAll('.ach img')).toHaveLength(0);
    expect([...target.querySelectorAll('.ach .icon')].map((i) => i.textContent.trim())).toEqual(names.map(() => '☆'));
  });
});

// An option holds text alone, no markup: the isolate is in its text.
it('channel options isolate the server names and versions from the dash between them', async () => {
  const entry = game('demo', 'Demo Game', {}, {
    channels: [{ name: 'stable\u202E', release: release(7, '1.2\u2069\u202E') }, { name: 'beta\u202E' }],
  });
  const form = { channel: null, args: '', env: [], folder: '', saved: '', confirm: false };
  const target = await render(GameSettingsTab, { game: entry, busy: false, form, runAction: async () => {}, error: '' });
  expect([...target.querySelectorAll('#channel option')].slice(1).map((o) => o.textContent.trim())).toEqual([
    '\u2068stable\u202E\u2069 — \u20681.2\u202E\u2069',
    '\u2068beta\u202E\u2069 — empty',
  ]);
});
