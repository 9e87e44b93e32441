// Game ids and icon hashes are any text the server chose, also the names that
// every plain object answers from its prototype.
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AchievementsTab from './AchievementsTab.svelte';
import LibraryShell from './LibraryShell.svelte';
import { installHost } from './lib/testHost.js';
import { game, info } from '../e2e/fixtures.js';

const names = ['constructor', 'toString', 'valueOf', '__proto__', 'hasOwnProperty'];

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

describe('ids and hashes that name object properties', () => {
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
