import { afterEach, expect, it } from 'vitest';
import { mount, unmount } from 'svelte';
import GameSettingsTab from './GameSettingsTab.svelte';
import { game, release } from '../e2e/fixtures.js';

let component;
afterEach(() => {
  if (component) unmount(component);
  component = undefined;
  document.body.innerHTML = '';
});

// An option holds text alone, no markup: the isolate is in its text.
it('channel options isolate the server names and versions from the dash between them', () => {
  const entry = game('demo', 'Demo Game', {}, {
    channels: [{ name: 'stable\u202E', release: release(7, '1.2\u2069\u202E') }, { name: 'beta\u202E' }],
  });
  const form = { channel: null, args: '', env: [], folder: '', saved: '', confirm: false };
  const target = document.body.appendChild(document.createElement('div'));
  component = mount(GameSettingsTab, { target, props: { game: entry, busy: false, form, runAction: async () => {}, error: '' } });
  expect([...target.querySelectorAll('#channel option')].slice(1).map((o) => o.textContent.trim())).toEqual([
    '\u2068stable\u202E\u2069 — \u20681.2\u202E\u2069',
    '\u2068beta\u202E\u2069 — empty',
  ]);
});
