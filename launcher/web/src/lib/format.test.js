import { describe, expect, it } from 'vitest';
import { formatAgo, formatMs, formatPlaytime, formatSize, initials, tileHue } from './format.js';

const TB = 1024 ** 4;

describe('formatSize', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'],
    [1536, '1.5 KB'],
    [102400, '100 KB'],
    [102912, '101 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1610612736, '1.5 GB'],
    [5 * TB, '5.0 TB'],
    [2000 * TB, '2000 TB'],
  ])('%s bytes -> "%s"', (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe('formatPlaytime', () => {
  it.each([
    [null, 'never played'],
    [0, 'never played'],
    [1, '1 min played'],
    [59, '1 min played'],
    [3599, '59 min played'],
    [3600, '1 h 0 min played'],
    [7260, '2 h 1 min played'],
  ])('%s s -> "%s"', (seconds, text) => expect(formatPlaytime(seconds)).toBe(text));
});

describe('formatAgo', () => {
  const now = 1_700_000_000;
  it.each([
    ['absent', null, ''],
    ['zero', 0, ''],
    ['30 s ago', now - 30, 'just now'],
    ['in the future', now + 500, 'just now'],
    ['60 s ago', now - 60, '1 min ago'],
    ['3600 s ago', now - 3600, '1 h ago'],
    ['one day ago', now - 86400, '1 days ago'],
    ['29 days 23 h ago', now - 29 * 86400 - 23 * 3600, '29 days ago'],
  ])('%s', (_name, time, text) => expect(formatAgo(time, now)).toBe(text));

  it('gives the locale date from 30 days on', () => {
    const time = now - 30 * 86400;
    expect(formatAgo(time, now)).toBe(new Date(time * 1000).toLocaleDateString());
  });
});

describe('initials', () => {
  it.each([
    ['  Space   Game  Deluxe ', 'SG'],
    ['x-ray', 'XR'],
    ['hyper-light drifter', 'HL'],
    ['solo', 'S'],
    ['', ''],
  ])('"%s" -> "%s"', (text, out) => expect(initials(text)).toBe(out));
});

describe('tileHue', () => {
  it.each([
    ['', 0],
    ['a', 97],
    ['ab', 225],
    ['demo', 211],
    // One step per code point, by its high surrogate above U+FFFF.
    ['😀', 0xd83d % 360],
  ])('"%s" -> %i', (text, hue) => expect(tileHue(text)).toBe(hue));
});

describe('formatMs', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [0, '0.0 ms'],
    [3.4, '3.4 ms'],
    [9.9, '9.9 ms'],
    [10, '10 ms'],
    [123.5, '124 ms'],
  ])('%s -> "%s"', (ms, text) => expect(formatMs(ms)).toBe(text));
});
