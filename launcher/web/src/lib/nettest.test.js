import { describe, expect, it } from 'vitest';
import { pingDetail, pingMark, relayRows, reportText } from './nettest.js';

const pass = (ms = 1.5) => ({ ok: true, ms, detail: 'fine' });
const fail = { ok: false, ms: null, detail: '' };
const ping = { sent: 50, received: 50, loss_pct: 0, min_ms: 3.2, avg_ms: 4.4, p95_ms: 9.9, max_ms: 12.5, jitter_ms: 0.5 };
const relay = (over = {}) => ({ id: 'r1', addr: '127.0.0.1:7000', dns: pass(), bind: pass(), public_addr: '127.0.0.1:5000',
  local_addr: '127.0.0.1:5000', nat: 'No address translation.', connect: pass(), ping, large: pass(null), burst: pass(null), ...over });

describe('relay rows', () => {
  it.each([
    ['a relay that passed', relay(), ['Address lookup', 'UDP to the relay', 'Your address', 'Packets through the relay', 'Round trip', 'Full-size packets', 'Burst']],
    ['a failed lookup hides the UDP row whatever bind holds', relay({ dns: { ok: false, ms: null, detail: 'no such host' }, bind: pass(),
      public_addr: null, connect: fail, ping: null, large: null, burst: null }), ['Address lookup', 'Packets through the relay']],
    ['a failed bind hides the packets row', relay({ bind: { ok: false, ms: null, detail: 'silent' }, public_addr: null, connect: fail,
      ping: null, large: null, burst: null }), ['Address lookup', 'UDP to the relay']],
    ['an empty public address', relay({ public_addr: '' }), ['Address lookup', 'UDP to the relay', 'Packets through the relay', 'Round trip', 'Full-size packets', 'Burst']],
  ])('%s', (_name, r, labels) => expect(relayRows(r).map((row) => row.label)).toEqual(labels));
});

describe('round trip', () => {
  it.each([
    [50, { mark: '✓', look: 'ok' }],
    [49, { mark: '!', look: 'warn' }],
    [0, { mark: '✕', look: '' }],
  ])('%i of 50 back', (received, mark) => expect(pingMark({ ...ping, received })).toEqual(mark));

  it('writes the detail with plain numbers and empty pieces for null timings', () => {
    expect(pingDetail({ ...ping, received: 49, loss_pct: 2 })).toBe(
      'min 3.2 ms · p95 9.9 ms · max 13 ms · jitter 0.5 ms · 49/50 back (2% loss). Through the relay and back, so about twice what a game sees each way.',
    );
    expect(pingDetail({ ...ping, min_ms: null, p95_ms: null, received: 48, loss_pct: 2.4 })).toMatch(/^min {2}· p95 {2}· max 13 ms .* 48\/50 back \(2\.4% loss\)/);
  });
});

it('copies the report as two-space JSON in the order received, without a final line break', () => {
  const report = { ok: false, summary: 'No relays.', server: pass(20), relays: [] };
  expect(reportText(report)).toBe('{\n  "ok": false,\n  "summary": "No relays.",\n  "server": {\n    "ok": true,\n    "ms": 20,\n    "detail": "fine"\n  },\n  "relays": []\n}');
});
