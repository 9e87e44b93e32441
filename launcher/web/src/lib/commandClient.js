import { invoke } from './shell.js';

// The error of every failed command call: the rejection's code and message.
export class CommandFailure extends Error {
  /** @param {string} message @param {string} code */
  constructor(message, code) {
    super(message);
    this.name = 'CommandFailure';
    this.code = code;
  }

  /** @param {unknown} rejection */
  static from(rejection) {
    const record = /** @type {Record<string, unknown>} */ (rejection);
    /** @param {string} key */
    const has = (key) =>
      rejection !== null && typeof rejection === 'object' && record[key] !== undefined && record[key] !== null;
    const message = has('message') ? String(record.message) : String(rejection);
    const code = has('code') ? String(record.code) : 'unknown';
    return new CommandFailure(message, code);
  }
}

/**
 * @typedef {import('./records').AppInfo} AppInfo
 * @typedef {import('./records').InvitePreview} InvitePreview
 * @typedef {import('./records').LibraryEntry} LibraryEntry
 * @typedef {import('./records').GameDetailView} GameDetailView
 * @typedef {import('./records').GameSettings} GameSettings
 * @typedef {import('./records').UpdateInfo} UpdateInfo
 * @typedef {import('./records').NetTestReport} NetTestReport
 */

/**
 * @template T
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 * @returns {Promise<T>}
 */
async function call(cmd, args = {}) {
  try {
    return /** @type {T} */ (await invoke(cmd, args));
  } catch (rejection) {
    throw CommandFailure.from(rejection);
  }
}

// Every command the page sends goes through here; answers the page does not
// read are typed unknown.
export const commandClient = {
  /** @returns {Promise<AppInfo>} */
  info: () => call('app_info'),
  /** @param {string} path @returns {Promise<unknown>} */
  setInstallRoot: (path) => call('set_install_root', { path }),
  /** @param {string} code @returns {Promise<InvitePreview>} */
  invitePreview: (code) => call('invite_preview', { code }),
  /** @param {string} username @param {string} password @returns {Promise<unknown>} */
  login: (username, password) => call('login', { username, password }),
  /**
   * @param {string} code @param {string} username @param {string} password @param {string} displayName
   * @returns {Promise<unknown>}
   */
  redeem: (code, username, password, displayName) => call('redeem', { code, username, password, displayName }),
  /** @returns {Promise<unknown>} */
  logout: () => call('logout'),
  /** @returns {Promise<LibraryEntry[]>} */
  library: () => call('library'),
  /** @param {string} id @returns {Promise<GameDetailView>} */
  game: (id) => call('game_detail', { id }),
  /** @param {string} sha @returns {Promise<string>} a data URL */
  media: (sha) => call('media', { sha }),
  /** @param {string} id @param {GameSettings} settings @returns {Promise<unknown>} */
  saveGameSettings: (id, settings) => call('save_game_settings', { id, settings }),
  /** @param {string} id @returns {Promise<unknown>} */
  install: (id) => call('install', { id }),
  /** @param {string} id @param {boolean} repair @returns {Promise<unknown>} */
  verify: (id, repair) => call('verify', { id, repair }),
  /** @param {string} id @returns {Promise<unknown>} */
  uninstall: (id) => call('uninstall', { id }),
  /** @param {string} id @returns {Promise<unknown>} */
  cancel: (id) => call('cancel', { id }),
  /** @param {string} id @returns {Promise<unknown>} */
  play: (id) => call('play', { id }),
  /** @param {string} id @returns {Promise<unknown>} */
  forceQuit: (id) => call('force_quit', { id }),
  /** @param {string} path @returns {Promise<unknown>} */
  openPath: (path) => call('open_path', { path }),
  /** @returns {Promise<UpdateInfo | null>} */
  checkUpdate: () => call('check_update'),
  /** @returns {Promise<unknown>} */
  applyUpdate: () => call('apply_update'),
  /** @returns {Promise<NetTestReport>} */
  netTest: () => call('net_test'),
};
