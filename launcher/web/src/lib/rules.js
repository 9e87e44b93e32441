// The state rules of the library and the game page, kept apart from the
// components so that each rule can be checked on its own.

import { isolate } from './bidi.js';
import { formatSize } from './format.js';

/**
 * @typedef {import('./records').LibraryEntry} LibraryEntry
 * @typedef {import('./records').ProgressEntry} ProgressEntry
 * @typedef {import('./records').Notice} Notice
 * @typedef {import('./records').TaskEvent} TaskEvent
 * @typedef {import('./records').GameEvent} GameEvent
 * @typedef {import('./records').UpdateInfo} UpdateInfo
 * @typedef {import('./records').GameSettings} GameSettings
 */

// A release id of null or 0 means no release.
/** @param {number | null | undefined} id */
const isSet = (id) => id !== null && id !== undefined && id !== 0;

/**
 * An update that the channel offers beside a repair of an unfinished install:
 * a target that the folder's release is not.
 * @param {LibraryEntry} entry
 */
export function targetDiffers(entry) {
  const { installed, target_release } = entry.local;
  return isSet(target_release) && installed?.release_id !== target_release;
}

/** @param {LibraryEntry} entry */
export function updateAvailable(entry) {
  const { installed, target_release } = entry.local;
  return installed !== null && isSet(target_release) && installed.release_id !== target_release;
}

/**
 * What a folder that keeps its game from being played needs, by the code of
 * the back end's refusal: the step that finishes an unfinished commit or
 * uninstall, or nothing the page can offer (a folder that cannot be read, or
 * another game's unfinished install in the same folder).
 * @param {import('./records').CommandError} blocked
 * @returns {'repair' | 'uninstall' | 'none'}
 */
export function blockedStep(blocked) {
  if (blocked.code === 'install_unfinished') return 'repair';
  if (blocked.code === 'uninstall_unfinished') return 'uninstall';
  return 'none';
}

const BLOCKED_STATUS = { repair: 'Install not finished', uninstall: 'Uninstall not finished' };
// A folder the page offers no step for: one that cannot be read (or holds
// something in the launcher's way), else one that holds another game's work.
const UNREADABLE_STATUS = 'Folder cannot be read';
const IN_USE_STATUS = 'Folder in use';
// The statuses of a game that needs a step before it can be played.
export const BLOCKED_STATUSES = new Set([...Object.values(BLOCKED_STATUS), UNREADABLE_STATUS, IN_USE_STATUS]);

/** @param {import('./records').CommandError} blocked */
function blockedStatus(blocked) {
  const step = blockedStep(blocked);
  if (step !== 'none') return BLOCKED_STATUS[step];
  return blocked.code === 'io' ? UNREADABLE_STATUS : IN_USE_STATUS;
}

/**
 * The line under a tile's title.
 * @param {LibraryEntry} entry
 * @param {boolean} hasProgress whether a progress entry is held for the game
 */
export function libraryStatus(entry, hasProgress) {
  const local = entry.local;
  if (local.running) return 'Playing';
  if (hasProgress || local.task !== null) return 'Working…';
  if (local.blocked) return blockedStatus(local.blocked);
  if (local.installed !== null) return updateAvailable(entry) ? 'Update available' : 'Ready';
  if (isSet(local.target_release)) return 'Not installed';
  return 'No builds yet';
}

/**
 * The progress entry of a running task's event.
 * @param {TaskEvent} event
 * @returns {ProgressEntry}
 */
export function progressEntry(event) {
  return { kind: event.kind, ...(event.progress ?? {}) };
}

/**
 * The notice a finished task leaves; undefined leaves the old notice in place.
 * @param {TaskEvent} event
 * @returns {Notice | undefined}
 */
export function taskNotice(event) {
  if (event.error !== null && event.error !== undefined && event.error.code !== 'cancelled')
    return { kind: 'error', text: event.error.message };
  if (Array.isArray(event.damaged) && event.damaged.length > 0)
    return {
      kind: 'warn',
      text: `${event.damaged.length} damaged or missing file(s). Use Repair to fix them.`,
      damaged: event.damaged,
    };
  if (Array.isArray(event.damaged)) return { kind: 'ok', text: 'All files verified.' };
  if ((event.error === null || event.error === undefined) && event.kind === 'installing')
    return { kind: 'ok', text: 'Up to date.' };
  return undefined;
}

/**
 * The notice of a game that stopped; undefined leaves the old notice.
 * @param {GameEvent} event
 * @returns {Notice | undefined}
 */
export function gameNotice(event) {
  if (event.running) return undefined;
  if (event.error !== null && event.error !== undefined)
    return { kind: 'warn', text: `Playtime not recorded: ${isolate(event.error.message)}` };
  if (event.exit_code !== null && event.exit_code !== undefined && event.exit_code !== 0)
    return { kind: 'warn', text: `The game exited with code ${event.exit_code}.` };
  return undefined;
}

/** @param {UpdateInfo} update */
export function updateBannerText(update) {
  let text = `Vorn Game Launcher ${isolate(update.version)} is available.`;
  if (update.notes) text += ` ${isolate(update.notes)}`;
  if (update.managed) text += ' Update it with your package manager.';
  return text;
}

/** @param {ProgressEntry | null | undefined} entry */
export function stageText(entry) {
  switch (entry?.stage) {
    case 'planning':
      return 'Checking for changes…';
    case 'verifying':
      return `Checking files · ${formatSize(entry.done)} of ${formatSize(entry.total)}`;
    case 'downloading':
      return `Downloading · ${formatSize(entry.done)} of ${formatSize(entry.total)} · ${entry.files_done}/${entry.files_total} files`;
    case 'applying':
      return `Unpacking · ${entry.done}/${entry.total}`;
    case 'committing':
      return 'Finishing up…';
    default: {
      const kind = entry?.kind;
      return kind ? `${kind.charAt(0).toUpperCase()}${kind.slice(1)}…` : 'Working…';
    }
  }
}

/** @param {ProgressEntry | null | undefined} entry */
export function progressFraction(entry) {
  switch (entry?.stage) {
    case 'downloading':
    case 'verifying':
    case 'applying':
      return entry.total ? (entry.done ?? 0) / entry.total : 0;
    case 'committing':
      return 1;
    default:
      return 0;
  }
}

/**
 * What the game page's action bar holds; the first rule that holds wins.
 * @param {LibraryEntry} game
 * @param {ProgressEntry | null | undefined} progress
 * @returns {'playing' | 'progress' | 'working' | 'finish-install' | 'finish-uninstall' | 'unreadable' | 'no-builds'
 *   | 'update' | 'play' | 'install'}
 */
export function actionFor(game, progress) {
  const local = game.local;
  if (local.running) return 'playing';
  if (progress) return 'progress';
  if (local.task !== null) return 'working';
  // Neither play nor a fresh install while the folder holds unfinished work
  // or cannot be read: only the step that finishes the work.
  if (local.blocked) {
    const step = blockedStep(local.blocked);
    return step === 'repair' ? 'finish-install' : step === 'uninstall' ? 'finish-uninstall' : 'unreadable';
  }
  if (!isSet(local.target_release) && local.installed === null) return 'no-builds';
  if (local.installed !== null && updateAvailable(game)) return 'update';
  if (local.installed !== null) return 'play';
  return 'install';
}

/**
 * The bytes an install of the game's current channel would fetch, or undefined.
 * @param {LibraryEntry} game
 */
export function installSize(game) {
  const channel = game.channels.find((c) => c.name === game.local.channel);
  return channel?.release?.platforms?.[0]?.total_size;
}

/**
 * The settings tab's working copy of a game's settings.
 * @typedef {{ channel: string | null, args: string, env: Array<[string, string]>, folder: string,
 *             saved: string, confirm: boolean }} SettingsForm
 */

/**
 * The GameSettings record that "Save settings" sends, built from the form.
 * @param {Pick<SettingsForm, 'channel' | 'args' | 'env' | 'folder'>} form
 * @returns {GameSettings}
 */
export function buildGameSettings(form) {
  return {
    channel: form.channel ? form.channel : null,
    args: form.args ?? '',
    env: form.env.filter(([name]) => name.trim() !== '').map(([name, value]) => [name.trim(), value]),
    install_dir: form.folder.trim() === '' ? null : form.folder.trim(),
  };
}

/**
 * Width in percent of a progress fill. Values from the server can be
 * negative or beyond the maximum; the bar stays within 0 to 100.
 * @param {number | null | undefined} value
 * @param {number | null | undefined} max
 */
export function barPercent(value, max) {
  if (!max || max < 0 || !Number.isFinite(max)) return 0;
  const percent = (100 * Math.min(value ?? 0, max)) / max;
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}
