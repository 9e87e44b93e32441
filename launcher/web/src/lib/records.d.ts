// The JSON records the launcher's commands answer and its events carry, key
// for key as the back end writes them. Components and modules name these
// types, so a renamed or missing key fails the type check instead of the page.

export interface CommandError {
  code: string;
  message: string;
}

export interface User {
  id: number;
  username: string;
  display_name: string;
  is_admin: boolean;
}

export interface AppInfo {
  version: string;
  install_root: string;
  platform: string | null;
  user: User | null;
}

export interface InvitePreview {
  valid: boolean;
  preset_username?: string;
  reset: boolean;
  games: string[];
}

export interface PlatformSummary {
  platform: string;
  total_size: number;
  file_count: number;
}

export interface ReleaseSummary {
  id: number;
  version: string;
  notes: string;
  created_at: number;
  platforms: PlatformSummary[];
}

export interface ChannelInfo {
  name: string;
  release?: ReleaseSummary;
}

export interface LibraryGame {
  id: string;
  title: string;
  description: string;
  channels: ChannelInfo[];
  playtime_seconds: number;
  last_played_at?: number;
  achievements_unlocked: number;
  achievements_total: number;
}

export type EnvPair = [string, string];

export interface GameSettings {
  channel: string | null;
  args: string;
  env: EnvPair[];
  install_dir: string | null;
}

export interface InstalledInfo {
  release_id: number;
  version: string;
  size: number;
}

export type TaskKind = 'installing' | 'verifying' | 'repairing' | 'uninstalling';

export interface LocalState {
  install_dir: string;
  installed: InstalledInfo | null;
  settings: GameSettings;
  channel: string | null;
  target_release: number | null;
  target_version: string | null;
  task: TaskKind | null;
  running: boolean;
  // What keeps the game from being played: play's own refusal for its folder
  // ("install_unfinished", "uninstall_unfinished", "install" for another
  // game's unfinished install in the folder, or "io" with the system's text
  // for a folder that cannot be read).
  blocked: CommandError | null;
}

export interface LibraryEntry extends LibraryGame {
  local: LocalState;
}

export interface Achievement {
  id: string;
  name: string;
  description: string;
  hidden: boolean;
  progress_max: number | null;
  icon: string | null;
  progress: number;
  unlocked_at: number | null;
}

export interface GameDetailView {
  game: LibraryGame;
  achievements: Achievement[];
  local: LocalState;
}

export type Progress =
  | { stage: 'planning' }
  | { stage: 'verifying'; done: number; total: number }
  | { stage: 'downloading'; done: number; total: number; files_done: number; files_total: number }
  | { stage: 'applying'; done: number; total: number }
  | { stage: 'committing' }
  | { stage: 'done'; version: string };

export interface TaskEvent {
  game: string;
  kind: TaskKind;
  progress: Progress | null;
  done: boolean;
  error: CommandError | null;
  damaged: string[] | null;
}

export interface GameEvent {
  game: string;
  running: boolean;
  exit_code: number | null;
  error: CommandError | null;
}

export interface UpdateInfo {
  version: string;
  notes: string;
  size: number;
  managed: boolean;
}

export interface NetCheck {
  ok: boolean;
  ms: number | null;
  detail: string;
}

export interface PingStats {
  sent: number;
  received: number;
  // A timing that was not finite arrives as null.
  loss_pct: number | null;
  min_ms: number | null;
  avg_ms: number | null;
  p95_ms: number | null;
  max_ms: number | null;
  jitter_ms: number | null;
}

export interface NetRelayReport {
  id: string;
  addr: string;
  dns: NetCheck;
  bind: NetCheck;
  public_addr: string | null;
  local_addr: string | null;
  nat: string | null;
  connect: NetCheck;
  ping: PingStats | null;
  large: NetCheck | null;
  burst: NetCheck | null;
}

export interface NetTestReport {
  ok: boolean;
  summary: string;
  server: NetCheck;
  relays: NetRelayReport[];
}

// What LibraryShell keeps per game and hands to GamePage.
export interface ProgressEntry {
  kind?: TaskKind;
  stage?: Progress['stage'];
  done?: number;
  total?: number;
  files_done?: number;
  files_total?: number;
  version?: string;
}

export interface Notice {
  kind: 'ok' | 'warn' | 'error';
  text: string;
  damaged?: string[];
}
