import { describe, expect, it } from 'vitest';
import { isolate } from './bidi.js';

const [FSI, PDI, RLI, RLO] = ['\u2068', '\u2069', '\u2067', '\u202E'];

describe('isolate', () => {
  it.each([
    ['plain ASCII stays as it came', 'Ana Tester (1.2.0)\tx\n', 'Ana Tester (1.2.0)\tx\n'],
    ['absent text gives nothing', null, ''],
    ['right-to-left letters are isolated', 'שלום', `${FSI}שלום${PDI}`],
    ['an override left open is closed with the isolate', `Moderator${RLO}`, `${FSI}Moderator${RLO}${PDI}`],
    ['a stray PDI is dropped: it would close the isolate', `a${PDI}${RLO}b`, `${FSI}a${RLO}b${PDI}`],
    ['an isolate left open is closed before ours', `a${RLI}b`, `${FSI}a${RLI}b${PDI}${PDI}`],
    ['an isolate of the text, closed, is kept', `${RLI}a${PDI}${PDI}b`, `${FSI}${RLI}a${PDI}b${PDI}`],
    ['paragraph separators become spaces', `a\u2029b\u0085c\x1cd${RLO}`, `${FSI}a b c d${RLO}${PDI}`],
    ['other text outside ASCII is isolated unchanged', 'Zoë', `${FSI}Zoë${PDI}`],
  ])('%s', (_name, text, shown) => expect(isolate(text)).toBe(shown));
});
