// A stand-in for the launcher's message handler in unit tests: answers each
// command with the outcome given for its name.
export function installHost(outcomes) {
  const calls = [];
  globalThis.window.webkit = {
    messageHandlers: {
      kel: {
        postMessage: async (text) => {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          const outcome = outcomes[cmd] ?? { error: `command ${cmd} not found` };
          const answer = 'value' in outcome ? { ok: true, value: outcome.value } : { ok: false, error: outcome.error };
          return JSON.stringify(answer);
        },
      },
    },
  };
  return calls;
}
