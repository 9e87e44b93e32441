import { describe, expect, it } from 'vitest';
import { onTask } from './events.js';
import { installHost } from './testHost.js';

describe('event subscriptions', () => {
  it('delivers payloads until the subscription ends, then releases it with the host', async () => {
    const calls = installHost({ 'shell:listen': { value: 7 }, 'shell:unlisten': { value: null } });
    const seen = [];
    const stop = await onTask((payload) => seen.push(payload));
    expect(calls).toEqual([{ cmd: 'shell:listen', args: { event: 'task' } }]);

    window.__kelHost.deliver('task', 7, '{"game":"demo","done":false}');
    window.__kelHost.deliver('task', 8, '{"game":"other"}');
    expect(seen).toEqual([{ game: 'demo', done: false }]);

    await stop();
    window.__kelHost.deliver('task', 7, '{"game":"late"}');
    expect(seen).toHaveLength(1);
    expect(calls[1]).toEqual({ cmd: 'shell:unlisten', args: { event: 'task', id: 7 } });
  });
});
