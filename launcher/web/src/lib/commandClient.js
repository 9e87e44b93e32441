import { invoke } from './shell.js';

// The error of every failed command call: the rejection's code and message.
export class CommandFailure extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'CommandFailure';
    this.code = code;
  }

  static from(rejection) {
    const has = (key) =>
      rejection !== null && typeof rejection === 'object' && rejection[key] !== undefined && rejection[key] !== null;
    const message = has('message') ? String(rejection.message) : String(rejection);
    const code = has('code') ? String(rejection.code) : 'unknown';
    return new CommandFailure(message, code);
  }
}

async function call(cmd, args = {}) {
  try {
    return await invoke(cmd, args);
  } catch (rejection) {
    throw CommandFailure.from(rejection);
  }
}

export const commandClient = {
  info: () => call('app_info'),
  setInstallRoot: (path) => call('set_install_root', { path }),
  invitePreview: (code) => call('invite_preview', { code }),
  login: (username, password) => call('login', { username, password }),
  redeem: (code, username, password, displayName) => call('redeem', { code, username, password, displayName }),
  logout: () => call('logout'),
  library: () => call('library'),
  game: (id) => call('game_detail', { id }),
  media: (sha) => call('media', { sha }),
  saveGameSettings: (id, settings) => call('save_game_settings', { id, settings }),
  install: (id) => call('install', { id }),
  verify: (id, repair) => call('verify', { id, repair }),
  uninstall: (id) => call('uninstall', { id }),
  cancel: (id) => call('cancel', { id }),
  play: (id) => call('play', { id }),
  forceQuit: (id) => call('force_quit', { id }),
  openPath: (path) => call('open_path', { path }),
  checkUpdate: () => call('check_update'),
  applyUpdate: () => call('apply_update'),
  netTest: () => call('net_test'),
};
