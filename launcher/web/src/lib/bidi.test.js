import { describe, expect, it } from 'vitest';
import { isolate, mend } from './bidi.js';

const [FSI, PDI, RLI, RLO] = ['\u2068', '\u2069', '\u2067', '\u202E'];

describe('mend', () => {
  it.each([
    ['plain ASCII stays as it came', 'Ana Tester (1.2.0)\tx\n', 'Ana Tester (1.2.0)\tx\n'],
    ['absent text gives nothing', null, ''],
    ['other text stays as it came', '/home/zoë/שלום', '/home/zoë/שלום'],
    ['an override left open is for the isolate to close', `Moderator${RLO}`, `Moderator${RLO}`],
    ['a stray PDI is dropped: it would close the isolate', `a${PDI}${RLO}b`, `a${RLO}b`],
    ['an isolate left open is closed', `a${RLI}b`, `a${RLI}b${PDI}`],
    ['an isolate of the text, closed, is kept', `${RLI}a${PDI}${PDI}b`, `${RLI}a${PDI}b`],
    ['paragraph separators become spaces', `a\u2029b\u0085c\x1cd${RLO}`, `a b c d${RLO}`],
  ])('%s', (_name, text, mended) => expect(mend(text)).toBe(mended));
});

describe('isolate', () => {
  it.each([
    ['plain ASCII stays as it came', 'Ana Tester (1.2.0)', 'Ana Tester (1.2.0)'],
    ['absent text gives nothing', undefined, ''],
    ['right-to-left letters are isolated', 'שלום', `${FSI}שלום${PDI}`],
    ['the text is mended inside the marks', `a${PDI}${RLI}b\u2029${RLO}`, `${FSI}a${RLI}b ${RLO}${PDI}${PDI}`],
  ])('%s', (_name, text, shown) => expect(isolate(text)).toBe(shown));
});
