// What the network panel shows of a relay's report.

import { formatMs } from './format.js';

/**
 * @typedef {import('./records').NetCheck} NetCheck
 * @typedef {import('./records').NetRelayReport} NetRelayReport
 * @typedef {import('./records').PingStats} PingStats
 * @typedef {{ label: string, type: 'check', check: NetCheck }
 *   | { label: string, type: 'address' }
 *   | { label: string, type: 'ping', ping: PingStats }} RelayRow
 */

/**
 * The rows of a relay card, each only under its condition.
 * @param {NetRelayReport} relay
 * @returns {RelayRow[]}
 */
export function relayRows(relay) {
  /** @type {RelayRow[]} */
  const rows = [{ label: 'Address lookup', type: 'check', check: relay.dns }];
  if (relay.dns.ok) rows.push({ label: 'UDP to the relay', type: 'check', check: relay.bind });
  if (relay.public_addr) rows.push({ label: 'Your address', type: 'address' });
  if (relay.bind.ok) rows.push({ label: 'Packets through the relay', type: 'check', check: relay.connect });
  if (relay.ping) rows.push({ label: 'Round trip', type: 'ping', ping: relay.ping });
  if (relay.large) rows.push({ label: 'Full-size packets', type: 'check', check: relay.large });
  if (relay.burst) rows.push({ label: 'Burst', type: 'check', check: relay.burst });
  return rows;
}

/**
 * Mark and look of the round-trip row.
 * @param {PingStats} ping
 * @returns {{ mark: string, look: '' | 'ok' | 'warn' }}
 */
export function pingMark(ping) {
  if (ping.received === ping.sent) return { mark: '✓', look: 'ok' };
  if (ping.received > 0 && ping.received < ping.sent) return { mark: '!', look: 'warn' };
  return { mark: '✕', look: '' };
}

/** @param {PingStats} ping */
export function pingDetail(ping) {
  return (
    `min ${formatMs(ping.min_ms)} · p95 ${formatMs(ping.p95_ms)} · max ${formatMs(ping.max_ms)}` +
    ` · jitter ${formatMs(ping.jitter_ms)} · ${ping.received}/${ping.sent} back (${ping.loss_pct ?? ''}% loss).` +
    ' Through the relay and back, so about twice what a game sees each way.'
  );
}

// JSON with two spaces per level and the keys in the order received.
/** @param {unknown} report */
export const reportText = (report) => JSON.stringify(report, null, 2);
