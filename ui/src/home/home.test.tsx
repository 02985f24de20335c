import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { POSIX, WINDOWS } from '../paths';
import { getState, resetStore } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { applyLanguage, t } from '../i18n/runtime';
import { HomeView } from './HomeView';
import {
  driveSeverity,
  freedSummary,
  isMinorDrive,
  networkTargetOf,
  reclaimFor,
  savedFor,
  type DriveRoot,
  type Header,
} from './logic';

const vol = (total: number, free: number, ready = true) => ({ root: 'x', total, free, ready });

describe('drive facts', () => {
  it.each([
    [vol(10000, 999), 'critical'],
    [vol(10000, 1000), 'warning'],
    [vol(10000, 1999), 'warning'],
    [vol(10000, 2000), 'ok'],
    [vol(0, 0), 'unknown'],
    [vol(10000, 5000, false), 'unknown'],
  ])('severity %#', (v, sev) => expect(driveSeverity(v)).toBe(sev));

  it('counts a small local partition as minor only once its facts are known, never a network drive', () => {
    const local: DriveRoot = { root: '/boot/efi/', letter: '/boot/efi', kind: 'fixed' };
    const net: DriveRoot = { root: '/mnt/nas/', letter: '/mnt/nas', kind: 'network' };
    expect(isMinorDrive(local, undefined)).toBe(false);
    expect(isMinorDrive(local, vol(500e6, 100e6))).toBe(true);
    expect(isMinorDrive(net, vol(500e6, 100e6))).toBe(false);
    expect(isMinorDrive(local, vol(2 ** 30, 100))).toBe(false);
  });

  it('finds network targets for shares and network drives only', () => {
    const win: DriveRoot[] = [
      { root: 'C:\\', letter: 'C:', kind: 'fixed' },
      { root: 'Z:\\', letter: 'Z:', kind: 'network' },
    ];
    expect(networkTargetOf(' //nas/media/films ', win, WINDOWS)).toEqual({
      path: '//nas/media/films',
      root: '\\\\nas\\media\\',
      letter: '\\\\nas\\media',
    });
    expect(networkTargetOf('z:\\photos', win, WINDOWS)).toEqual({ path: 'z:\\photos', root: 'Z:\\', letter: 'Z:' });
    expect(networkTargetOf('C:\\Users', win, WINDOWS)).toBeNull();
    const linux: DriveRoot[] = [
      { root: '/', letter: '/', kind: 'fixed' },
      { root: '/mnt/nas/', letter: '/mnt/nas', kind: 'network' },
    ];
    expect(networkTargetOf('/mnt/nas/films', linux, POSIX)).toEqual({
      path: '/mnt/nas/films',
      root: '/mnt/nas/',
      letter: '/mnt/nas',
    });
    expect(networkTargetOf('//nas/media', linux, POSIX)).toBeNull();
    expect(networkTargetOf('/home/ann', linux, POSIX)).toBeNull();
  });

  it('counts only non-risky deletable groups, and all freed figures before calling it ready', () => {
    const groups = [
      { risk: 'safe', total: 100, freed: 80, shared: 20 },
      { risk: 'risky', total: 1000, freed: 0, shared: 0 },
      { risk: 'look', noDelete: true, total: 50, freed: 50, shared: 0 },
      { risk: 'look', total: 20, freed: null, shared: null },
    ];
    expect(freedSummary(groups)).toEqual({ listed: 120, freed: 120, shared: 0, ready: false });
    groups[3].freed = 10 as never;
    groups[3].shared = 10 as never;
    expect(freedSummary(groups)).toEqual({ listed: 120, freed: 90, shared: 30, ready: true });
  });

  it('takes the shared bytes from the groups, so the holes of a sparse file are not shared', () => {
    // A 1 GB sparse image with 4 KB on the disk, beside a 100 MB file hard-linked to one that stays.
    const groups = [
      { risk: 'safe', total: 1e9, alloc: 4096, freed: 4096, shared: 0 },
      { risk: 'safe', total: 1e8, alloc: 1e8, freed: 0, shared: 1e8 },
    ];
    expect(freedSummary(groups, 'size')).toEqual({ listed: 1.1e9, freed: 4096, shared: 1e8, ready: true });
    expect(freedSummary(groups, 'alloc')).toEqual({ listed: 1e8 + 4096, freed: 4096, shared: 1e8, ready: true });
  });

  it('names the largest saved scan of a drive and prefers the live figure of the shown scan', () => {
    const drives: DriveRoot[] = [
      { root: 'C:\\', letter: 'C:', kind: 'fixed' },
      { root: 'D:\\', letter: 'D:', kind: 'fixed' },
    ];
    const h = (root: string, bytes: number, reclaimable: number | null = null): Header => ({
      root,
      scannedAt: 1,
      bytes,
      reclaimable,
      honest: false,
      prev: null,
    });
    const saved = [h('C:\\Users\\a', 20e9), h('C:\\', 400e9, 5e9), h('C:\\old', 400e9)];
    expect(savedFor(drives[0], saved, drives, WINDOWS)?.root).toBe('C:\\');
    expect(savedFor(drives[1], saved, drives, WINDOWS)).toBeNull();
    const live = { bytes: 7, root: 'D:\\data', honest: false };
    expect(reclaimFor(drives[1], 'D:\\data', live, null, drives, WINDOWS)).toBe(live);
    expect(reclaimFor(drives[0], 'D:\\data', live, saved[1], drives, WINDOWS)).toEqual({
      bytes: 5e9,
      root: 'C:\\',
      honest: false,
    });
    expect(reclaimFor(drives[0], 'D:\\data', live, saved[0], drives, WINDOWS)).toBeNull();
  });
});

describe('HomeView', () => {
  let host: HTMLDivElement;
  beforeEach(() => {
    applyLanguage('en');
    resetStore({ onboarding: false });
    host = document.createElement('div');
    document.body.appendChild(host);
  });
  afterEach(() => {
    render(null, host);
    host.remove();
  });

  const drives = [
    { root: '/', letter: '/', kind: 'fixed' },
    { root: '/boot/efi/', letter: '/boot/efi', kind: 'fixed' },
    { root: '/mnt/nas/', letter: '/mnt/nas', kind: 'network' },
    { root: '/media/usb/', letter: '/media/usb', kind: 'removable' },
  ];
  const volumes: Record<string, object> = {
    '/': {
      root: '/',
      label: '',
      fs: 'ext4',
      kind: 'fixed',
      total: 100 * 2 ** 30,
      free: 5 * 2 ** 30,
      used: 90 * 2 ** 30,
      ready: true,
      timedOut: false,
    },
    '/boot/efi/': {
      root: '/boot/efi/',
      label: 'EFI',
      fs: 'vfat',
      kind: 'fixed',
      total: 500e6,
      free: 400e6,
      ready: true,
      timedOut: false,
    },
    '/mnt/nas/': {
      root: '/mnt/nas/',
      label: '',
      fs: '',
      kind: 'network',
      total: 0,
      free: 0,
      ready: false,
      timedOut: true,
    },
  };

  async function mount(extra: Record<string, (a: any) => unknown> = {}) {
    // eslint-disable-line @typescript-eslint/no-explicit-any
    const m = mockShell({
      drive_roots: () => drives,
      volume_info: (a) => {
        if (a.root === '/media/usb/') throw 'no answer';
        return volumes[a.root];
      },
      saved_indexes: () => [],
      start_scan: (a) => ({ scanId: 1, root: a.path }),
      ...extra,
    });
    await act(async () => {
      render(<HomeView />, host);
      await flush();
    });
    await act(flush);
    return m;
  }

  const cards = () => [...host.querySelectorAll<HTMLElement>('[data-testid="drive-card"]')];
  const card = (root: string) => cards().find((c) => c.dataset.root === root)!;

  it('shows each drive with its facts and moves small partitions into their own group', async () => {
    await mount();
    expect(cards().map((c) => c.dataset.root)).toEqual(['/', '/mnt/nas/', '/media/usb/']);
    expect(card('/').dataset.severity).toBe('critical');
    // Used is what the core counts as used (df's figure): the blocks kept for root are neither.
    expect(card('/').querySelector('[data-testid="card-free"]')!.textContent).toBe(
      `5.0 GBfree5.0%90.0 GB of 100.0 GB used${t('home.reserved', { size: '5.0 GB' })}`,
    );
    const bar = (cls: string) => card('/').querySelector<HTMLElement>(`.cap-bar .${cls}`)?.style.width;
    expect([bar('cap-fill'), bar('cap-reserve')]).toEqual(['90%', '5%']);
    // The EFI partition's core sent no reserve: total - free is all it knows.
    await act(async () => host.querySelector<HTMLButtonElement>('[data-testid="home-other"]')!.click());
    expect(card('/boot/efi/').querySelector('[data-testid="card-used"]')!.textContent).toBe('95.4 MB of 476.8 MB used');
    expect(card('/boot/efi/').querySelector('[data-testid="card-reserve"]')).toBeNull();
    expect(host.querySelector('[data-testid="home-summary"]')!.textContent).toBe(
      '4 drives on this computer. One of them is very low on space.',
    );
    const nas = card('/mnt/nas/');
    expect(nas.textContent).toContain('Cannot connect');
    expect(nas.querySelector<HTMLButtonElement>('[data-testid="card-scan"]')!.disabled).toBe(true);
    // A volume that failed stays pending, and a local drive can still be scanned.
    const usb = card('/media/usb/');
    expect(usb.textContent).toContain('Loading…');
    expect(usb.querySelector<HTMLButtonElement>('[data-testid="card-scan"]')!.disabled).toBe(false);
    expect(host.querySelector('[data-testid="home-other"]')!.textContent).toContain('1 small drive');
  });

  it.each([
    [5000, '+0 B', 'delta-shrink'],
    [4000, '+1000 B', 'delta-grow'],
    [6000, '\u22121000 B', 'delta-shrink'],
  ])('draws the change since a previous scan of %d bytes as %s in %s', async (prevBytes, text, cls) => {
    const saved = { root: '/', scannedAt: 2e9, bytes: 5000, reclaimable: null, honest: false, prev: [1e9, prevBytes] };
    await mount({ saved_indexes: () => [saved] });
    const delta = card('/').querySelector('[data-testid="card-change"] span:nth-child(2)')!;
    expect([delta.textContent, delta.className]).toEqual([text, cls]);
  });

  it('asks before scanning a network path and cancels on Enter; scans the path as typed when confirmed', async () => {
    const m = await mount();
    const input = host.querySelector<HTMLInputElement>('[data-testid="home-path"]')!;
    await act(async () => {
      input.value = '/mnt/nas/films';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => {
      host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      await flush();
    });
    expect(host.querySelector('[data-testid="net-confirm"]')).not.toBeNull();
    expect(host.querySelector('[data-testid="net-range"]')!.textContent).toBe('/mnt/nas/films');
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    });
    expect(host.querySelector('[data-testid="net-confirm"]')).toBeNull();
    expect(m.named('start_scan')).toHaveLength(0);
    await act(async () => {
      host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      await flush();
    });
    await act(async () => {
      host.querySelector<HTMLButtonElement>('[data-testid="net-scan"]')!.click();
      await flush();
    });
    expect(m.named('start_scan').map((c) => c.args)).toEqual([{ path: '/mnt/nas/films' }]);
    expect(getState().view).toBe('explore');
  });

  it('confirms with the facts of the very mount typed, letter case included', async () => {
    const ready = {
      root: '/mnt/NAS/',
      label: 'big',
      fs: 'nfs4',
      kind: 'network',
      total: 2 ** 40,
      free: 2 ** 39,
      ready: true,
      timedOut: false,
    };
    await mount({
      drive_roots: () => [
        { root: '/mnt/NAS/', letter: '/mnt/NAS', kind: 'network' },
        { root: '/mnt/nas/', letter: '/mnt/nas', kind: 'network' },
      ],
      volume_info: (a) => (a.root === '/mnt/NAS/' ? ready : volumes['/mnt/nas/']),
    });
    const input = host.querySelector<HTMLInputElement>('[data-testid="home-path"]')!;
    await act(async () => {
      input.value = '/mnt/nas/films';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => {
      host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      await flush();
    });
    const facts = host.querySelector('[data-testid="net-confirm"] .facts')!.textContent;
    expect(facts).toContain('Cannot connect');
    expect(facts).not.toContain('big');
  });

  it('starts a local scan at once and shows the core message when it fails', async () => {
    const m = await mount({
      start_scan: () => {
        throw 'Access to /root/x was denied';
      },
    });
    await act(async () => {
      card('/').querySelector<HTMLButtonElement>('[data-testid="card-scan"]')!.click();
      await flush();
    });
    expect(m.named('start_scan').map((c) => c.args)).toEqual([{ path: '/' }]);
    expect(host.querySelector('[data-testid="home-error"]')!.textContent).toBe('Access to /root/x was denied');
  });

  it('shows the failure of drive_roots as the error line, and outside text never as markup', async () => {
    await mount({
      drive_roots: () => {
        throw '<img src=x onerror=alert(1)>Cannot list drives';
      },
    });
    const err = host.querySelector('[data-testid="home-error"]')!;
    expect(err.textContent).toBe('<img src=x onerror=alert(1)>Cannot list drives');
    expect(err.querySelector('img')).toBeNull();
    expect(cards()).toHaveLength(0);
  });
});
