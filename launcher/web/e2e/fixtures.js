// Canned records, shaped as the launcher's commands answer them.
export const user = { id: 1, username: 'ana', display_name: 'Ana Tester', is_admin: false };
export const info = (signedIn = true) => ({ version: '0.1.0', install_root: '/home/ana/.local/share/kel/games', platform: 'linux-x64', user: signedIn ? user : null });

const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

export function release(id, version, size = 1610612736, notes = '') {
  return { id, version, notes, created_at: now() - 2 * DAY, platforms: [{ platform: 'linux-x64', total_size: size, file_count: 12 }] };
}

export function game(id, title, local = {}, over = {}) {
  return {
    id,
    title,
    description: `${title} is a game about testing.`,
    channels: [
      { name: 'stable', release: release(7, '1.2.0', 1610612736, 'Faster loading.\nFewer crashes.') },
      { name: 'beta', release: release(8, '1.3.0-beta', 1700000000) },
      { name: 'nightly' },
    ],
    playtime_seconds: 7260,
    last_played_at: now() - 3 * 3600,
    achievements_unlocked: 1,
    achievements_total: 3,
    ...over,
    local: {
      install_dir: `/home/ana/.local/share/kel/games/${id}`,
      installed: null,
      settings: { channel: null, args: '', env: [], install_dir: null },
      channel: 'stable',
      target_release: 7,
      target_version: '1.2.0',
      task: null,
      running: false,
      blocked: null,
      ...local,
    },
  };
}

export const installed = (release_id = 7, version = '1.2.0') => ({ release_id, version, size: 1610612736 });

export const achievements = [
  { id: 'first', name: 'First steps', description: 'Start the game.', hidden: false, progress_max: null, icon: 'aa11', progress: 0, unlocked_at: now() - 3600 },
  { id: 'secret', name: 'Secret room', description: 'Find it.', hidden: true, progress_max: null, icon: null, progress: 0, unlocked_at: null },
  { id: 'collector', name: 'Collector', description: 'Collect 10 gems.', hidden: false, progress_max: 10, icon: 'aa11', progress: 4, unlocked_at: null },
];

// A 1x1 orange PNG.
export const iconUrl =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==';

export function signedInOutcomes(games, extra = {}) {
  return {
    app_info: { value: info(true) },
    library: { value: games },
    check_update: { value: null },
    game_detail: { value: { game: games[0], achievements, local: games[0]?.local } },
    media: { value: iconUrl },
    ...extra,
  };
}

// A word far longer than any line: the server's texts may hold one anywhere.
export const LONG = 'W'.repeat(4000);

// A game whose every shown text is one long word; its channel "stable…" is
// the current one, release 7 is published there and release 6 installed.
export function longWordGame(id, local = {}) {
  const notes = `${LONG}\n${LONG}`;
  return game(
    id,
    `${id}${LONG}`,
    {
      install_dir: `/home/ana/.local/share/kel/games/${LONG}/${id}`,
      channel: `stable${LONG}`,
      target_version: `1.2.0${LONG}`,
      ...local,
    },
    {
      description: LONG,
      channels: [
        { name: `stable${LONG}`, release: release(7, `1.2.0${LONG}`, 1610612736, notes) },
        { name: `beta${LONG}`, release: release(8, `1.3.0${LONG}`, 1700000000, LONG) },
        { name: `nightly${LONG}` },
      ],
    },
  );
}
