// Server text that stands in a line with the page's own words is set in a
// direction isolate of its own, so that right-to-left letters and direction
// marks in it cannot reorder the words around it ("Signed in as X (@name)").
//
// The isolate is made of the Unicode marks FSI ... PDI rather than a <bdi>
// element, for two reasons: option texts and assembled sentences have no
// markup, and neither an element nor the marks hold on their own when the
// text carries a stray PDI (it ends the isolate early) or a paragraph
// separator (it ends every isolate). Such text is mended first.

const FSI = '\u2068';
const PDI = '\u2069';
// LRI, RLI and FSI: each opens an isolate that a PDI closes.
const OPENERS = new Set(['\u2066', '\u2067', '\u2068']);
// Plain ASCII (with tabs and line ends, which collapse to spaces in a line)
// has no character that could reorder its neighbours; it stays as it came.
const PLAIN = /^[\t\n\r\x20-\x7e]*$/;
// Paragraph separators besides the line ends: in a line they would end the
// isolate, so they become spaces.
const SEPARATORS = /[\x1c-\x1e\x85\u2029]/g;

/**
 * The text, isolated from the words around it.
 * @param {string | null | undefined} text
 */
export function isolate(text) {
  const value = text ?? '';
  if (PLAIN.test(value)) return value;
  let open = 0;
  let inner = '';
  for (const char of value.replace(SEPARATORS, ' ')) {
    if (char === PDI) {
      // A PDI that closes nothing of the text's own would close ours.
      if (open === 0) continue;
      open -= 1;
    } else if (OPENERS.has(char)) {
      open += 1;
    }
    inner += char;
  }
  return FSI + inner + PDI.repeat(open) + PDI;
}
