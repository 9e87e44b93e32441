import { describe, expect, it } from 'vitest';
import { commandClient, CommandFailure } from './commandClient.js';
import { installHost } from './testHost.js';

describe('CommandFailure.from', () => {
  const cases = [
    ['a command error', { code: 'busy', message: 'already installing' }, 'busy', 'already installing'],
    ['empty texts stay empty', { code: '', message: '' }, '', ''],
    ['a text rejection', 'command nope not found', 'unknown', 'command nope not found'],
    ['null members count as absent', { code: null, message: null }, 'unknown', '[object Object]'],
    ['a message without a code', { message: 'broken' }, 'unknown', 'broken'],
  ];
  it.each(cases)('%s', (_name, rejection, code, message) => {
    const failure = CommandFailure.from(rejection);
    expect(failure).toBeInstanceOf(Error);
    expect(failure.code).toBe(code);
    expect(failure.message).toBe(message);
  });
});

describe('commandClient', () => {
  it('sends the argument record and resolves with the answer unchanged', async () => {
    const calls = installHost({ verify: { value: null }, app_info: { value: { version: '0.1.0' } } });
    await expect(commandClient.verify('demo', true)).resolves.toBeNull();
    await expect(commandClient.info()).resolves.toEqual({ version: '0.1.0' });
    expect(calls).toEqual([
      { cmd: 'verify', args: { id: 'demo', repair: true } },
      { cmd: 'app_info', args: {} },
    ]);
  });

  it('fails with a CommandFailure made from the rejection', async () => {
    installHost({ install: { error: { code: 'running', message: 'close the game first' } } });
    await expect(commandClient.install('demo')).rejects.toMatchObject({ code: 'running', message: 'close the game first' });
    await expect(commandClient.logout()).rejects.toMatchObject({ code: 'unknown', message: 'command logout not found' });
  });
});
