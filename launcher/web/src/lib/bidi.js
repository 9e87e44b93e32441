// Server text that stands in a line with the page's own words is set in a
// direction isolate of its own, so that right-to-left letters and direction
// marks in it cannot reorder the words around it ("Signed in as X (@name)").
// In markup the isolate is a <bdi> element (Isolated.svelte); where no markup
// can stand, in option texts and assembled sentences, it is made of the marks
// FSI ... PDI. Neither holds when the text carries a stray PDI (it ends the
// isolate early) or a paragraph separator (it ends every isolate), so such
// text is mended first.

const FSI = '\u2068';
const PDI = '\u2069';
// LRI, RLI and FSI: each opens an isolate that a PDI closes.
const OPENERS = new Set(['\u2066', '\u2067', '\u2068']);
// Plain ASCII (with tabs and line ends, which collapse to spaces in a line)
// has no character that could reorder its neighbours.
const PLAIN = /^[\t\n\r\x20-\x7e]*$/;
// Paragraph separators besides the line ends: in a line they become spaces.
const SEPARATORS = /[\x1c-\x1e\x85\u2029]/g;

/**
 * The text, unable to end an isolate around it: PDIs that close nothing of
 * its own are dropped, isolates it leaves open are closed and paragraph
 * separators become spaces. Any other text comes back as it is.
 * @param {string | null | undefined} text
 */
export function mend(text) {
  const value = text ?? '';
  if (PLAIN.test(value)) return value;
  let open = 0;
  let mended = '';
  for (const char of value.replace(SEPARATORS, ' ')) {
    if (char === PDI) {
      if (open === 0) continue;
      open -= 1;
    } else if (OPENERS.has(char)) {
      open += 1;
    }
    mended += char;
  }
  return mended + PDI.repeat(open);
}

/**
 * The text in an isolate of marks. Plain ASCII stays as it came: it needs
 * none, and so reads and compares as the server sent it.
 * @param {string | null | undefined} text
 */
export function isolate(text) {
  const value = text ?? '';
  return PLAIN.test(value) ? value : FSI + mend(value) + PDI;
}
