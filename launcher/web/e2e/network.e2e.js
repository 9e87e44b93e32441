import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness } from './harness.js';
import { game, signedInOutcomes } from './fixtures.js';

let harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(() => harness?.stop());

const check = (ok, ms, detail) => ({ ok, ms, detail });
const goodRelay = {
  id: 'eu-1', addr: '127.0.0.1:7400', dns: check(true, 0.4, '127.0.0.1'), bind: check(true, 1.2, 'the relay answered'),
  public_addr: '127.0.0.1:50000', local_addr: '127.0.0.1:50000', nat: 'No address translation: the relay sees this computer directly.',
  connect: check(true, 2.5, 'packets pass through the relay'),
  ping: { sent: 50, received: 49, loss_pct: 2, min_ms: 0.3, avg_ms: 0.6, p95_ms: 1.2, max_ms: 14.5, jitter_ms: 0.1 },
  large: check(true, null, '1200-byte packets pass'), burst: check(true, null, '64 of 64 packets arrived'),
};
const deadRelay = {
  id: 'us-1', addr: 'relay.invalid:7400', dns: check(false, null, 'cannot resolve relay.invalid'), bind: check(true, 3, 'stale'),
  public_addr: null, local_addr: null, nat: null, connect: check(false, null, ''), ping: null, large: null, burst: null,
};
const report = (relays, ok = false) => ({ ok, summary: ok ? 'Online play should work.' : 'One relay cannot be reached.', server: check(true, 12.3, 'http://127.0.0.1:8080'), relays });

async function openPanel(extra) {
  const h = await harness.open(signedInOutcomes([game('demo', 'Demo Game')], extra));
  await h.page.locator('[data-view="game"]').waitFor();
  await h.page.click('.tool');
  await h.page.locator('[data-view="network"]').waitFor();
  return h;
}
const rowsOf = (card) => card.locator('.row:not(.sub)').evaluateAll((rows) =>
  rows.map((r) => [r.querySelector('.mark').textContent, r.querySelector('.mark').className.replace(/\s*svelte-\S+/g, '').trim(), r.querySelector('.what').textContent, r.querySelector('.val').textContent]));

describe('network panel', () => {
  it('subscribes before the test starts, shows live lines, then the verdict and cards', async () => {
    const h = await openPanel({ net_test: { hold: true } });
    const run = h.page.locator('button.run');
    expect(await run.innerText()).toBe('Run test');
    expect(await h.page.locator('.tool').getAttribute('class')).toContain('on');
    await run.click();
    await h.waitHeld('net_test');
    const cmds = (await h.calls()).map((c) => c.cmd);
    expect(cmds.indexOf('shell:listen', cmds.lastIndexOf('shell:listen') - 0)).toBeLessThan(cmds.indexOf('net_test'));
    expect((await h.calls('shell:listen')).at(-1).args).toEqual({ event: 'nettest' });
    expect(await h.page.locator('[data-banner="progress"]').innerText()).toBe('Starting…');
    expect(await run.innerText()).toBe('Testing…');
    expect(await run.isDisabled()).toBe(true);
    await h.emit('nettest', 'Reaching the server…');
    await h.page.waitForFunction(() => document.querySelector('[data-banner="progress"]')?.textContent === 'Reaching the server…');
    await h.shot('network-running');

    await h.release('net_test', { value: report([goodRelay, deadRelay]) });
    await h.page.locator('[data-banner="verdict"]').waitFor();
    expect(await h.page.locator('[data-banner="verdict"]').innerText()).toBe('✕\nOne relay cannot be reached.');
    expect(await h.page.locator('[data-banner="verdict"]').getAttribute('class')).toContain('bad');
    expect(await run.innerText()).toBe('Test again');

    const server = h.page.locator('[data-card="server"]');
    expect(await rowsOf(server)).toEqual([['✓', 'mark ok', 'HTTPS round trip', '12 ms']]);
    expect(await server.locator('.sub .faint').innerText()).toBe('http://127.0.0.1:8080');

    const good = h.page.locator('[data-relay="eu-1"]');
    expect(await good.locator('h2').innerText()).toBe('Relay eu-1 · 127.0.0.1:7400');
    expect(await rowsOf(good)).toEqual([
      ['✓', 'mark ok', 'Address lookup', '0.4 ms'],
      ['✓', 'mark ok', 'UDP to the relay', '1.2 ms'],
      ['i', 'mark info', 'Your address', '127.0.0.1:50000 (local 127.0.0.1:50000)'],
      ['✓', 'mark ok', 'Packets through the relay', '2.5 ms'],
      ['!', 'mark warn', 'Round trip', '0.6 ms'],
      ['✓', 'mark ok', 'Full-size packets', ''],
      ['✓', 'mark ok', 'Burst', ''],
    ]);
    expect(await good.locator('.row.sub').nth(4).innerText()).toBe(
      'min 0.3 ms · p95 1.2 ms · max 15 ms · jitter 0.1 ms · 49/50 back (2% loss). Through the relay and back, so about twice what a game sees each way.');

    const dead = h.page.locator('[data-relay="us-1"]');
    // A failed lookup hides the UDP row even though bind says ok; bind.ok
    // still shows the packets row, failed.
    expect(await rowsOf(dead)).toEqual([['✕', 'mark', 'Address lookup', ''], ['✕', 'mark', 'Packets through the relay', '']]);
    expect(await dead.locator('.sub .error').first().innerText()).toBe('cannot resolve relay.invalid');
    expect(await dead.locator('.mark').first().evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 93, 108)');
    await h.shot('network-report');

    await h.page.click('text=Copy report');
    await h.page.locator('text=Copied').waitFor();
    const copied = await h.page.evaluate(() => navigator.clipboard.readText());
    expect(copied).toBe(JSON.stringify(report([goodRelay, deadRelay]), null, 2));

    // The next run reuses the subscription and drops the old report at once.
    await run.click();
    await h.waitHeld('net_test');
    expect(await h.page.locator('[data-banner="verdict"]').count()).toBe(0);
    expect(await h.page.locator('text=Copy report').count()).toBe(0);
    expect((await h.calls('shell:listen')).filter((c) => c.args.event === 'nettest').length).toBe(1);
    await h.release('net_test', { error: { code: 'network', message: 'cannot reach the server: refused' } });
    await h.page.locator('[data-banner="error"]').waitFor();
    expect(await h.page.locator('[data-banner="error"]').innerText()).toBe('cannot reach the server: refused');
    expect(await run.innerText()).toBe('Run test');

    // Leaving the view ends the subscription; coming back starts afresh.
    await h.page.click('[data-game="demo"]');
    await h.page.waitForFunction(() => window.__fake.subscribed('nettest') === 0);
    await h.page.click('.tool');
    expect(await h.page.locator('button.run').innerText()).toBe('Run test');
    await h.close();
  });

  it('a server without relays gives the bad verdict, the server card and the copy button only', async () => {
    const h = await openPanel({ net_test: { value: { ...report([]), summary: 'The server lists no relays.' } } });
    await h.page.click('button.run');
    await h.page.locator('[data-banner="verdict"]').waitFor();
    expect(await h.page.locator('[data-card="relay"]').count()).toBe(0);
    expect(await h.page.locator('[data-card="server"]').count()).toBe(1);
    expect(await h.page.locator('text=Copy report').count()).toBe(1);
    await h.close();
  });

  it('marks a full round trip ok and a lost one failed; hides rows by the earlier checks', async () => {
    const full = { ...goodRelay, id: 'a', ping: { ...goodRelay.ping, received: 50, loss_pct: 0 }, local_addr: null };
    const lost = { ...goodRelay, id: 'b', ping: { ...goodRelay.ping, received: 0, loss_pct: 100, min_ms: null, avg_ms: null }, local_addr: '' };
    const unbound = { ...goodRelay, id: 'c', bind: check(false, null, 'no answer from the relay'), public_addr: null, connect: check(false, null, ''), ping: null, large: null, burst: null };
    const h = await openPanel({ net_test: { value: report([full, lost, unbound], false) } });
    await h.page.click('button.run');
    await h.page.locator('[data-banner="verdict"]').waitFor();
    const roundTrip = (id) => h.page.locator(`[data-relay="${id}"] [data-row="Round trip"] .mark`);
    expect(await roundTrip('a').innerText()).toBe('✓');
    expect(await roundTrip('a').evaluate((e) => getComputedStyle(e).color)).toBe('rgb(79, 209, 139)');
    expect(await roundTrip('b').innerText()).toBe('✕');
    expect(await h.page.locator('[data-relay="a"] [data-row="Your address"] .val').innerText()).toBe('127.0.0.1:50000');
    expect(await h.page.locator('[data-relay="b"] [data-row="Your address"] .val').innerText()).toBe('127.0.0.1:50000');
    expect(await h.page.locator('[data-relay="b"] [data-row="Round trip"] .val').innerText()).toBe('');
    expect(await h.page.locator('[data-relay="b"] .row.sub').nth(4).textContent()).toMatch(/^min {2}· p95 1\.2 ms/);
    expect(await h.page.locator('[data-relay="c"] .what').allInnerTexts()).toEqual(['Address lookup', 'UDP to the relay']);
    await h.close();
  });
});
