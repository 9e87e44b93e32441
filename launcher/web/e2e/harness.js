// Runs the built page in Debian's chromium with a stand-in for the launcher's
// bridge: canned answers per command, a log of every call, answers held back
// until a test releases them, and an emit hook that delivers events the way
// the launcher's window does.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

const DIST = process.env.KEL_WEB_DIST ?? new URL('../dist', import.meta.url).pathname;
const SHOTS = process.env.KEL_WEB_SHOTS ?? new URL('../shots', import.meta.url).pathname;
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.svg': 'image/svg+xml' };
// The launcher's own policy, less the script hash: the page must run under it.
const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'none'; script-src 'self'";

function serve() {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://x').pathname;
    const key = path === '/' ? '/index.html' : normalize(path);
    try {
      const body = readFileSync(join(DIST, key));
      const headers = { 'Content-Type': TYPES[extname(key)] ?? 'application/octet-stream' };
      if (key.endsWith('.html')) headers['Content-Security-Policy'] = POLICY;
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end('not found');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs inside the page before its script.
function installFakeBridge() {
  const outcomes = new Map();
  const held = new Map();
  const calls = [];
  const subscriptions = [];
  let nextId = 1;
  const answer = (outcome) =>
    JSON.stringify('value' in outcome ? { ok: true, value: outcome.value } : { ok: false, error: outcome.error });

  const fake = {
    calls,
    set(cmd, outcome) {
      outcomes.set(cmd, outcome);
    },
    release(cmd, outcome) {
      const waiting = held.get(cmd) ?? [];
      const next = waiting.shift();
      if (!next) throw new Error(`no held call of ${cmd}`);
      next(answer(outcome));
    },
    heldCount: (cmd) => (held.get(cmd) ?? []).length,
    emit(event, payload) {
      for (const s of subscriptions) if (s.event === event) window.__kelHost.deliver(event, s.id, JSON.stringify(payload));
    },
    subscribed: (event) => subscriptions.filter((s) => s.event === event).length,
  };
  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      kel: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          if (cmd === 'shell:listen') {
            const id = nextId++;
            subscriptions.push({ event: args.event, id });
            return Promise.resolve(answer({ value: id }));
          }
          if (cmd === 'shell:unlisten') {
            const at = subscriptions.findIndex((s) => s.event === args.event && s.id === args.id);
            if (at >= 0) subscriptions.splice(at, 1);
            return Promise.resolve(answer({ value: null }));
          }
          let outcome = outcomes.get(cmd) ?? { error: `command ${cmd} not found` };
          // A sequence answers its outcomes in turn; the last one stays.
          if (outcome.sequence) outcome = outcome.sequence.length > 1 ? outcome.sequence.shift() : outcome.sequence[0];
          if (outcome.hold) {
            return new Promise((resolve) => {
              if (!held.has(cmd)) held.set(cmd, []);
              held.get(cmd).push(resolve);
            });
          }
          return Promise.resolve(answer(outcome));
        },
      },
    },
  };
}

// Runs inside the page: what of the shown layout reaches past the window's
// sides, runs over its own box sideways or scrolls the page as a whole; which
// button, or other element named by oneLine, was squeezed onto more than one
// line; and which button was cut short while others share its row (a label
// too long for any row takes one of its own). Form fields scroll their text
// by design, and any other box that hides its overflow cuts on purpose, its
// content included.
function layoutFaults(oneLine) {
  const faults = [];
  const name = (e) => [e.tagName.toLowerCase(), ...[...e.classList].filter((c) => !c.startsWith('svelte-'))].join('.');
  const label = (e) => `${name(e)} "${e.textContent.trim().slice(0, 20)}"`;
  const lines = oneLine ? `button, ${oneLine}` : 'button';
  const range = document.createRange();
  const cutting = (e) => /hidden|clip/.test(getComputedStyle(e).overflowX);
  const app = document.getElementById('app');
  const cutBy = (e) => {
    for (let a = e.parentElement; a && a !== app; a = a.parentElement) if (cutting(a)) return true;
    return false;
  };
  for (const e of app.querySelectorAll('*')) {
    if (e.closest('input, select, textarea') || cutBy(e)) continue;
    const style = getComputedStyle(e);
    if (style.display === 'none' || style.display === 'contents') continue;
    const box = e.getBoundingClientRect();
    if (box.width > 0 && (box.left < -0.5 || box.right > innerWidth + 0.5)) faults.push(`${name(e)} reaches past the window's side`);
    if (style.position === 'fixed' && (box.top < -0.5 || box.bottom > innerHeight + 0.5))
      faults.push(`${name(e)} reaches past the window's top or bottom`);
    const cuts = cutting(e);
    if (style.display !== 'inline' && !cuts && e.scrollWidth > e.clientWidth + 1) faults.push(`${name(e)} runs over sideways`);
    if (e.matches(lines) && [...e.children].every((c) => getComputedStyle(c).display.startsWith('inline'))) {
      range.selectNodeContents(e);
      if (range.getBoundingClientRect().height > 1.5 * parseFloat(style.lineHeight)) faults.push(`${label(e)} wraps`);
    }
    if (e.matches('button') && e.scrollWidth > e.clientWidth + 1) {
      const row = getComputedStyle(e.parentElement);
      const room = e.parentElement.clientWidth - parseFloat(row.paddingLeft) - parseFloat(row.paddingRight);
      if (box.width < room - 1) faults.push(`${label(e)} is cut beside others`);
    }
  }
  for (const e of [document.documentElement, document.body, app])
    if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) faults.push(`${name(e)} would scroll as a whole`);
  return faults;
}

// Runs inside the page: for each element, its visible characters in the
// order of the text and in the order they stand on the screen, line by line
// from left to right. The two are equal when nothing in the text reorders its
// neighbours (and the text holds no right-to-left letters of its own).
function readingOrder(elements) {
  const range = document.createRange();
  return elements.map((element) => {
    const chars = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode())
      for (let i = 0; i < node.data.length; i++) {
        if (!/[^\s\p{Cf}]/u.test(node.data[i])) continue;
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getBoundingClientRect();
        chars.push({ c: node.data[i], x: box.left, middle: (box.top + box.bottom) / 2, height: box.height });
      }
    // Characters whose middles lie within half a line of each other share a line.
    let line = 0;
    let lineMiddle = -Infinity;
    const placed = [...chars].sort((a, b) => a.middle - b.middle).map((ch) => {
      if (ch.middle - lineMiddle > ch.height / 2) [line, lineMiddle] = [line + 1, ch.middle];
      return { ...ch, line };
    });
    const text = chars.map((ch) => ch.c).join('');
    const shown = placed.sort((a, b) => a.line - b.line || a.x - b.x).map((ch) => ch.c).join('');
    return { text, shown };
  });
}

export async function startHarness() {
  const server = await serve();
  // Playwright starts the browser on a fresh profile folder of its own.
  const browser = await chromium.launch({
    executablePath: process.env.KEL_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  mkdirSync(SHOTS, { recursive: true });

  /**
   * Opens the page with the given outcomes ({cmd: {value} | {error} | {hold: true} | {sequence: [...]}}),
   * in a window of the launcher's size unless another is given.
   * @param {Record<string, object>} outcomes
   * @param {{ width: number, height: number }} [viewport]
   */
  async function open(outcomes, viewport = { width: 1180, height: 760 }) {
    const context = await browser.newContext({ viewport });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${port}` });
    // Short waits, so that a missing element fails at its own line.
    context.setDefaultTimeout(5000);
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(String(error)));
    // Browsers ask for a site icon on their own; the page names none.
    page.on('response', (response) => {
      if (response.status() >= 400 && !response.url().endsWith('/favicon.ico')) problems.push(`${response.status()} ${response.url()}`);
    });
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) problems.push(message.text());
    });
    await page.addInitScript(installFakeBridge);
    await page.addInitScript((list) => {
      for (const [cmd, outcome] of list) window.__fake.set(cmd, outcome);
    }, Object.entries(outcomes));
    await page.goto(`http://127.0.0.1:${port}/`);
    return {
      page,
      problems,
      set: (cmd, outcome) => page.evaluate(([c, o]) => window.__fake.set(c, o), [cmd, outcome]),
      release: (cmd, outcome) => page.evaluate(([c, o]) => window.__fake.release(c, o), [cmd, outcome]),
      emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
      calls: (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd),
      waitHeld: (cmd) => page.waitForFunction((c) => window.__fake.heldCount(c) > 0, cmd),
      waitSubscribed: (event) => page.waitForFunction((e) => window.__fake.subscribed(e) > 0, event),
      layoutFaults: (oneLine) => page.evaluate(layoutFaults, oneLine),
      readingOrder: (selector) => page.locator(selector).evaluateAll(readingOrder),
      shot: (name) => page.screenshot({ path: join(SHOTS, `${name}.png`) }),
      close: () => context.close(),
    };
  }

  async function stop() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { open, stop };
}
