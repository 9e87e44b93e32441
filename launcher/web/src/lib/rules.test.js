import { describe, expect, it } from 'vitest';
import {
  actionFor,
  barPercent,
  buildGameSettings,
  gameNotice,
  installSize,
  libraryStatus,
  progressEntry,
  progressFraction,
  stageText,
  targetDiffers,
  taskNotice,
  updateBannerText,
} from './rules.js';

/** A library entry with the local state given; the rest is a plain game. */
function entry(local = {}, channels = [{ name: 'stable', release: { id: 7, version: '1.2.0', notes: '', created_at: 1, platforms: [{ platform: 'linux-x64', total_size: 2048, file_count: 3 }] } }]) {
  return {
    id: 'demo',
    title: 'Demo',
    description: '',
    channels,
    playtime_seconds: 0,
    achievements_unlocked: 0,
    achievements_total: 0,
    local: {
      install_dir: '/games/demo',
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
const installedAt = (release_id) => ({ release_id, version: '1.1.0', size: 10 });
const unfinishedInstall = { code: 'install_unfinished', message: 'the last install or update did not finish; repair or update the game to complete it' };
const unfinishedUninstall = { code: 'uninstall_unfinished', message: 'the last uninstall did not finish; uninstall the game again to complete it' };
const unreadable = { code: 'io', message: 'Input/output error (os error 5)' };
const otherGamesInstall = { code: 'install', message: 'the last install or update of other in this folder did not finish; repair or update other to complete it' };

describe('library status and action bar', () => {
  // name, local state, progress held, status, action bar
  const cases = [
    ['running beats everything', { running: true, installed: installedAt(6), task: 'verifying' }, true, 'Playing', 'playing'],
    ['a progress entry without a task', {}, true, 'Working…', 'progress'],
    ['a task without a progress entry', { task: 'installing' }, false, 'Working…', 'working'],
    ['installed, target differs', { installed: installedAt(6) }, false, 'Update available', 'update'],
    ['installed, same release', { installed: installedAt(7) }, false, 'Ready', 'play'],
    ['installed, no target', { installed: installedAt(6), target_release: null }, false, 'Ready', 'play'],
    ['installed, target 0', { installed: installedAt(6), target_release: 0 }, false, 'Ready', 'play'],
    ['not installed, a target', {}, false, 'Not installed', 'install'],
    ['nothing published', { target_release: null, channel: null }, false, 'No builds yet', 'no-builds'],
    ['target 0 counts as none', { target_release: 0 }, false, 'No builds yet', 'no-builds'],
    // A folder that keeps the game from being played offers only the step that clears it.
    ['an unfinished install, its release installed as the target', { installed: installedAt(7), blocked: unfinishedInstall },
      false, 'Install not finished', 'finish-install'],
    ['an unfinished install, an update offered', { installed: installedAt(6), blocked: unfinishedInstall }, false,
      'Install not finished', 'finish-install'],
    ['an unfinished first install, nothing published', { target_release: null, blocked: unfinishedInstall }, false,
      'Install not finished', 'finish-install'],
    ['an unfinished uninstall', { blocked: unfinishedUninstall }, false, 'Uninstall not finished', 'finish-uninstall'],
    ['a folder that cannot be read', { blocked: unreadable }, false, 'Folder cannot be read', 'unreadable'],
    ['another game\'s unfinished install in the folder', { installed: installedAt(7), blocked: otherGamesInstall }, false,
      'Folder in use', 'unreadable'],
    ['a blocker code the page does not know', { blocked: { code: 'later', message: 'x' } }, false,
      'Folder in use', 'unreadable'],
    ['a task that finishes the work', { task: 'repairing', blocked: unfinishedInstall }, false, 'Working…', 'working'],
    ['its progress', { blocked: unfinishedUninstall }, true, 'Working…', 'progress'],
  ];
  it.each(cases)('%s', (_name, local, hasProgress, status, action) => {
    const game = entry(local);
    expect(libraryStatus(game, hasProgress)).toBe(status);
    expect(actionFor(game, hasProgress ? { kind: 'installing', stage: 'planning' } : undefined)).toBe(action);
  });
});

describe('an unfinished install offers an update beside the repair only for another release', () => {
  it.each([
    ['the target is the release it was installing', { installed: installedAt(7) }, false],
    ['the target is another release', { installed: installedAt(6) }, true],
    ['nothing of it is known', {}, true],
    ['nothing published', { installed: installedAt(7), target_release: null }, false],
  ])('%s', (_name, local, offered) => expect(targetDiffers(entry({ ...local, blocked: unfinishedInstall }))).toBe(offered));
});

describe('installSize', () => {
  it.each([
    ['the current channel release first platform', entry(), 2048],
    ['no current channel', entry({ channel: null }), undefined],
    ['a release without platforms', entry({}, [{ name: 'stable', release: { id: 7, version: '1', notes: '', created_at: 1, platforms: [] } }]), undefined],
    ['a channel without release', entry({}, [{ name: 'stable' }]), undefined],
  ])('%s', (_name, game, size) => expect(installSize(game)).toBe(size));
});

describe('task events', () => {
  const final = (over) => ({ game: 'demo', kind: 'verifying', progress: null, done: true, error: null, damaged: null, ...over });

  it('a running task event becomes the kind followed by the progress fields', () => {
    const event = { game: 'demo', kind: 'installing', done: false, error: null, damaged: null,
      progress: { stage: 'downloading', done: 5, total: 10, files_done: 1, files_total: 2 } };
    expect(progressEntry(event)).toEqual({ kind: 'installing', stage: 'downloading', done: 5, total: 10, files_done: 1, files_total: 2 });
    expect(progressEntry({ ...event, progress: null })).toEqual({ kind: 'installing' });
  });

  it.each([
    ['an error', final({ error: { code: 'install', message: 'disk on fire' } }), { kind: 'error', text: 'disk on fire' }],
    ['a cancel leaves the notice', final({ kind: 'installing', error: { code: 'cancelled', message: 'cancelled' } }), undefined],
    ['damaged files', final({ damaged: ['a', 'b/c', 'd'] }),
      { kind: 'warn', text: '3 damaged or missing file(s). Use Repair to fix them.', damaged: ['a', 'b/c', 'd'] }],
    ['a clean verify', final({ damaged: [] }), { kind: 'ok', text: 'All files verified.' }],
    ['an install that ended well', final({ kind: 'installing' }), { kind: 'ok', text: 'Up to date.' }],
    ['a repair that ended well', final({ kind: 'repairing' }), undefined],
    ['an uninstall that ended well', final({ kind: 'uninstalling' }), undefined],
    ['an error with a damaged list', final({ error: { code: 'io', message: 'gone' }, damaged: ['x'] }), { kind: 'error', text: 'gone' }],
  ])('%s', (_name, event, notice) => expect(taskNotice(event)).toEqual(notice));
});

describe('game events', () => {
  const ended = (over) => ({ game: 'demo', running: false, exit_code: null, error: null, ...over });
  it.each([
    ['started', { game: 'demo', running: true, exit_code: null, error: null }, undefined],
    ['exit code 0', ended({ exit_code: 0 }), undefined],
    ['no exit code', ended(), undefined],
    ['exit code -1', ended({ exit_code: -1 }), { kind: 'warn', text: 'The game exited with code -1.' }],
    ['a failed report beats the exit code', ended({ exit_code: 3, error: { code: 'network', message: 'cannot reach the server: refused' } }),
      { kind: 'warn', text: 'Playtime not recorded: cannot reach the server: refused' }],
    ['a failed report whose text turns the line around', ended({ error: { code: 'x', message: 'refused\u202E' } }),
      { kind: 'warn', text: 'Playtime not recorded: \u2068refused\u202E\u2069' }],
  ])('%s', (_name, event, notice) => expect(gameNotice(event)).toEqual(notice));
});

describe('updateBannerText', () => {
  it.each([
    ['no notes', { version: '0.2.0', notes: '', size: 1, managed: false }, 'Vorn Game Launcher 0.2.0 is available.'],
    ['notes', { version: '0.2.0', notes: 'Faster.', size: 1, managed: false }, 'Vorn Game Launcher 0.2.0 is available. Faster.'],
    ['managed', { version: '0.2.0', notes: '', size: 1, managed: true },
      'Vorn Game Launcher 0.2.0 is available. Update it with your package manager.'],
    ['a version and notes that turn the line around', { version: '0.2\u202E', notes: 'Faster\u202E', size: 1, managed: true },
      'Vorn Game Launcher \u20680.2\u202E\u2069 is available. \u2068Faster\u202E\u2069 Update it with your package manager.'],
  ])('%s', (_name, update, text) => expect(updateBannerText(update)).toBe(text));
});

describe('stage texts and progress fractions', () => {
  it.each([
    [{ kind: 'installing', stage: 'planning' }, 'Checking for changes…', 0],
    [{ kind: 'verifying', stage: 'verifying', done: 1024, total: 4096 }, 'Checking files · 1.0 KB of 4.0 KB', 0.25],
    [{ kind: 'installing', stage: 'downloading', done: 1536, total: 3072, files_done: 2, files_total: 9 },
      'Downloading · 1.5 KB of 3.0 KB · 2/9 files', 0.5],
    [{ kind: 'installing', stage: 'applying', done: 3, total: 4 }, 'Unpacking · 3/4', 0.75],
    [{ kind: 'installing', stage: 'applying', done: 0, total: 0 }, 'Unpacking · 0/0', 0],
    [{ kind: 'installing', stage: 'committing' }, 'Finishing up…', 1],
    [{ kind: 'repairing', stage: 'done', version: '1.0' }, 'Repairing…', 0],
    [{ kind: 'uninstalling' }, 'Uninstalling…', 0],
    [{}, 'Working…', 0],
    [undefined, 'Working…', 0],
  ])('%j', (progress, text, fraction) => {
    expect(stageText(progress)).toBe(text);
    expect(progressFraction(progress)).toBe(fraction);
  });
});

describe('buildGameSettings', () => {
  it.each([
    ['defaults', { channel: null, args: '', env: [], folder: '' }, { channel: null, args: '', env: [], install_dir: null }],
    ['an empty channel is none', { channel: '', args: '--x', env: [], folder: '  ' }, { channel: null, args: '--x', env: [], install_dir: null }],
    ['an absent argument text', { channel: 'beta', args: undefined, env: [], folder: ' /g/demo ' },
      { channel: 'beta', args: '', env: [], install_dir: '/g/demo' }],
    ['blank names are left out, names trimmed, values as typed',
      { channel: null, args: '', env: [['  ', 'x'], [' FPS ', ' 144 '], ['', ''], ['A', '']], folder: '' },
      { channel: null, args: '', env: [['FPS', ' 144 '], ['A', '']], install_dir: null }],
    ['a stored channel the game lacks is sent again', { channel: 'gone', args: '', env: [], folder: '' },
      { channel: 'gone', args: '', env: [], install_dir: null }],
  ])('%s', (_name, form, settings) => expect(buildGameSettings(form)).toEqual(settings));

  it('leaves the form rows as they were', () => {
    const form = { channel: null, args: '', env: [[' A ', 'v'], ['', 'x']], folder: '' };
    buildGameSettings(form);
    expect(form.env).toEqual([[' A ', 'v'], ['', 'x']]);
  });
});

describe('barPercent', () => {
  it.each([
    ['half', 5, 10, 50],
    ['full', 10, 10, 100],
    ['over the maximum stays full', 25, 10, 100],
    ['negative progress stays empty', -5, 10, 0],
    ['absent progress', null, 10, 0],
    ['no maximum', 5, 0, 0],
    ['a negative maximum', -5, -10, 0],
    ['an enormous progress', Number.MAX_VALUE, 1e-300, 100],
  ])('%s', (_name, value, max, percent) => expect(barPercent(value, max)).toBe(percent));
});
