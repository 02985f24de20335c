import { describe, expect, it } from 'vitest';
import { driveOf, POSIX, samePath, splitPath, WINDOWS } from './paths';

describe('splitPath', () => {
  it.each([
    [WINDOWS, '\\\\server\\share\\a\\b', ['\\\\server\\share', 'a', 'b']],
    [WINDOWS, '//nas/media', ['\\\\nas\\media']],
    [WINDOWS, '\\\\nas', ['\\\\nas']],
    [WINDOWS, 'C:/x/y', ['C:\\', 'x', 'y']],
    [WINDOWS, 'C:\\', ['C:\\']],
    [WINDOWS, '', []],
    [POSIX, '/', ['/']],
    [POSIX, '/home/ann//docs/', ['/', 'home', 'ann', 'docs']],
    [POSIX, '/home/a\\b', ['/', 'home', 'a\\b']],
  ])('%#: %s', (style, path, parts) => expect(splitPath(path, style)).toEqual(parts));
});

describe('driveOf', () => {
  const linux = [{ root: '/' }, { root: '/home/' }, { root: '/media/usb/' }];
  const win = [{ root: 'C:\\' }, { root: 'D:\\' }];
  it.each([
    [POSIX, linux, '/home/ann/x', '/home/'],
    [POSIX, linux, '/home', '/home/'],
    [POSIX, linux, '/homework/x', '/'],
    [POSIX, linux, '/media/usb', '/media/usb/'],
    [POSIX, linux, '/Home/x', '/'],
    [WINDOWS, win, 'd:\\data', 'D:\\'],
    [WINDOWS, win, 'C:/Users', 'C:\\'],
    [WINDOWS, win, '\\\\srv\\share', null],
  ])('%#: %s', (style, roots, path, root) => expect(driveOf(path, roots, style)?.root ?? null).toBe(root));
});

describe('samePath', () => {
  it('ignores trailing separators, and letter case only on Windows', () => {
    expect(samePath('\\\\nas\\media\\', '\\\\NAS\\media', WINDOWS)).toBe(true);
    expect(samePath('/mnt/nas/', '/mnt/nas', POSIX)).toBe(true);
    expect(samePath('/mnt/NAS', '/mnt/nas', POSIX)).toBe(false);
  });
});
