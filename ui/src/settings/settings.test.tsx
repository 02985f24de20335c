import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { DialogHost } from '../widgets/DialogHost';
import { Toast } from '../widgets/Toast';
import { AboutDialog } from './AboutDialog';
import { topLicences, type OssRecord } from './oss';
import { presetOn, togglePreset } from './ExclusionsDialog';
import './index';

let host: HTMLDivElement;
beforeEach(() => {
  resetStore();
  applyLanguage('en');
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
  delete window.__kvShell;
});

const $ = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const $$ = (id: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
const press = (key: string, init: KeyboardEventInit = {}) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true, ...init }));
  });
const settle = async () => {
  for (let i = 0; i < 4; i++) await act(async () => flush());
};

async function open(kind: string) {
  await act(async () => render(<DialogHost />, host));
  await act(async () => setState({ dialog: { kind } }));
  await settle();
}

const baseCommands = () => ({
  exclude_rules: () => ({
    rules: { names: [], paths: [], globs: [] },
    common: [['node_modules (JavaScript packages)', 'node_modules']],
  }),
  low_load_settings: () => ({ threads: 3, rate: 500 }),
  about: () => ({ name: 'Korvantel', nameEn: 'Korvantel', version: '1.1.1', buildDate: '2026-11-03', dataDir: '/d' }),
});

describe('SettingsDialog', () => {
  it('shows no network preset for a stored rate outside them, and marks one only once the core took it', async () => {
    let refuse = true;
    const m = mockShell({
      ...baseCommands(),
      set_low_load: () => {
        if (refuse) throw 'the settings file cannot be written';
        return null;
      },
    });
    await open('settings');
    const radios = () =>
      ['50', '200', '1000'].map(
        (r) => (host.querySelector(`[data-testid="set-net-${r}"]`) as HTMLInputElement).checked,
      );
    expect(radios()).toEqual([false, false, false]);
    expect($('set-about-note')!.textContent).toBe('Version 1.1.1');
    await act(async () => $('set-net-1000')!.click());
    await settle();
    expect(m.named('set_low_load').map((c) => c.args)).toEqual([{ threads: 4, rate: 1000 }]);
    expect(radios()).toEqual([false, false, false]);
    expect($('set-net-error')!.textContent).toBe('the settings file cannot be written');
    refuse = false;
    await act(async () => $('set-net-50')!.click());
    await settle();
    expect(m.named('set_low_load').at(-1)!.args).toEqual({ threads: 1, rate: 50 });
    expect(radios()).toEqual([true, false, false]);
    expect($('set-net-error')).toBeNull();
  });

  it('takes the focus in, keeps Tab inside, and gives it back to the opener on Escape', async () => {
    mockShell(baseCommands());
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    await open('settings');
    expect(document.activeElement).toBe($('settings-done'));
    await press('Tab');
    expect(document.activeElement).toBe($('set-lang-select'));
    await press('Tab', { shiftKey: true });
    expect(document.activeElement).toBe($('settings-done'));
    // Another dialog opened from here hands the focus back to the same opener.
    await act(async () => $('set-about-open')!.click());
    await settle();
    expect($('about-dialog')).not.toBeNull();
    await press('Escape');
    expect(getState().dialog).toBeNull();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});

describe('ExclusionsDialog', () => {
  it('toggles a common item by any spelling of its name, and a path or pattern item in its own list', () => {
    const rules = { names: ['Node_Modules', 'build', 'NODE_MODULES'], paths: [], globs: [] };
    expect(togglePreset(rules, 'node_modules').names).toEqual(['build']);
    expect(togglePreset({ ...rules, names: ['build'] }, 'node_modules').names).toEqual(['build', 'node_modules']);
    const docker = togglePreset(rules, '/var/lib/docker', 'path');
    expect(docker).toEqual({ ...rules, paths: ['/var/lib/docker'] });
    // A path names one folder exactly; another letter case is another folder.
    expect(presetOn({ ...rules, paths: ['/var/lib/Docker'] }, '/var/lib/docker', 'path')).toBe(false);
    const trash = togglePreset(rules, '*/.local/share/Trash', 'glob');
    expect(trash.globs).toEqual(['*/.local/share/Trash']);
    expect(togglePreset({ ...trash, globs: ['*/.LOCAL/share/trash'] }, '*/.local/share/Trash', 'glob').globs).toEqual(
      [],
    );
  });

  it('shows a change at once, and goes back with the core text when the core refuses it', async () => {
    let stored = { names: ['Node_Modules'], paths: ['/srv/a'], globs: [] as string[] };
    let refuse = false;
    const m = mockShell({
      ...baseCommands(),
      exclude_rules: () => ({ rules: stored, common: [['node_modules (JavaScript packages)', 'node_modules']] }),
      set_exclude_rules: (a) => {
        if (refuse) throw 'Cannot save the exclusions: No space left on device (os error 28)';
        stored = a.rules;
        return null;
      },
    });
    m.shell.openDialog = () => Promise.resolve('/srv/a');
    await open('exclude');
    const texts = () => $$('excl-rule').map((r) => r.querySelector('.excl-text')!.textContent);
    expect(texts()).toEqual(['Every folder named Node_Modules', '/srv/a']);
    expect($('excl-preset')!.textContent).toBe('✓ node_modules (JavaScript packages)');
    // In basic mode without patterns there is no way to a wildcard box.
    expect($('excl-glob')).toBeNull();
    expect($('excl-advanced')).toBeNull();
    await act(async () => $('excl-add-folder')!.click());
    await settle();
    expect(m.named('set_exclude_rules')).toEqual([]);
    refuse = true;
    await act(async () => $('excl-preset')!.click());
    expect(texts()).toEqual(['/srv/a']);
    await settle();
    expect(texts()).toEqual(['Every folder named Node_Modules', '/srv/a']);
    expect($('excl-error')!.textContent).toBe('Cannot save the exclusions: No space left on device (os error 28)');
    refuse = false;
    await act(async () => $('excl-preset')!.click());
    await settle();
    expect(stored).toEqual({ names: [], paths: ['/srv/a'], globs: [] });
    expect($('excl-error')).toBeNull();
  });

  it('offers the wildcard box in advanced mode, and Enter in it adds a pattern without closing', async () => {
    let stored = { names: [] as string[], paths: [] as string[], globs: [] as string[] };
    mockShell({
      ...baseCommands(),
      exclude_rules: () => ({ rules: stored, common: [] }),
      set_exclude_rules: (a) => ((stored = a.rules), null),
    });
    setState({ mode: 'advanced' });
    await open('exclude');
    await act(async () => $('excl-advanced')!.click());
    const field = $('excl-glob') as HTMLInputElement;
    field.focus();
    await act(async () => {
      field.value = '  */cache/*  ';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    });
    await settle();
    expect(stored.globs).toEqual(['*/cache/*']);
    expect(getState().dialog).toEqual({ kind: 'exclude' });
    expect(field.value).toBe('');
  });
});

describe('TagsDialog', () => {
  it('removes a mark with an undo that puts the same kind back, reloading the list each time', async () => {
    let marks = [
      { path: '/home/a/keep me', kind: 1, added: 1700000000, id: 4, size: 2048, isDir: true },
      { path: '/home/a/later', kind: 2, added: 1700000000, id: null, size: null, isDir: false },
    ];
    const m = mockShell({
      tag_list: () => marks,
      remove_tag: (a) => ((marks = marks.filter((x) => x.path !== a.path)), null),
      set_tag_path: (a) => (
        (marks = [...marks, { path: a.path, kind: a.kind, added: 1, id: 4, size: 2048, isDir: true }]),
        null
      ),
    });
    await act(async () => render(<Toast />, document.body.appendChild(document.createElement('div'))));
    await open('tags');
    expect($$('tags-row').map((r) => r.dataset.path)).toEqual(['/home/a/keep me']);
    expect($('tags-row')!.querySelector('b')!.textContent).toBe('keep me');
    await act(async () => $('tags-kind-2')!.click());
    expect($('tags-row')!.textContent).toContain('not in this scan');
    await act(async () => $('tags-kind-1')!.click());
    await act(async () => $('tags-remove')!.click());
    await settle();
    expect(getState().toast).toBe('keep me is no longer marked Keep');
    expect($('tags-none')).not.toBeNull();
    await act(async () => getState().toastAction!.run());
    await settle();
    expect(m.named('set_tag_path').map((c) => c.args)).toEqual([{ path: '/home/a/keep me', kind: 1 }]);
    expect($$('tags-row').map((r) => r.dataset.path)).toEqual(['/home/a/keep me']);
    expect(m.named('tag_list').length).toBe(3);
  });
});

describe('AboutDialog', () => {
  const list: OssRecord[] = [
    { name: 'a', version: '1', license: 'MIT', kind: 'core' },
    { name: 'b', version: '1', license: 'LGPL-2.1-or-later', kind: 'core' },
    { name: 'c', version: '1', license: 'Zlib', kind: 'core' },
    { name: 'd', version: '1', license: 'LGPL-2.1-or-later', kind: 'core' },
    { name: 'e', version: '1', license: 'BSD-2-Clause', kind: 'core' },
    { name: 'f', version: '1', license: 'Apache-2.0', kind: 'core' },
    { name: 'g', version: '1', license: 'MIT', kind: 'page' },
  ];

  it('counts the licences, most frequent first and ties in order of appearance', () => {
    expect(topLicences(list)).toEqual([
      { k: 'MIT', n: 2 },
      { k: 'LGPL-2.1-or-later', n: 2 },
      { k: 'Zlib', n: 1 },
      { k: 'BSD-2-Clause', n: 1 },
    ]);
  });

  it('shows the name once in English and beside a translated name, with dots until the core answers', async () => {
    let answer: (v: unknown) => void = () => {};
    mockShell({ about: () => new Promise((r) => (answer = r)) });
    const many = Array.from({ length: 13 }, (_, i) => ({ ...list[i % list.length], name: `p${i}` }));
    await act(async () => render(<AboutDialog list={many} />, host));
    expect($('about-ver')!.textContent).toBe('Version …, built …');
    expect($('about-name-en')).toBeNull();
    expect($('about-oss-count')!.textContent).toBe(
      '13 packages: 12 in the program, 1 in the page. Licences: LGPL-2.1-or-later (4), MIT (3), Zlib (2), BSD-2-Clause (2)…',
    );
    expect($('about-oss-rows')!.children.length).toBe(12);
    await act(async () => $('about-show-all')!.click());
    expect($('about-oss-rows')!.children.length).toBe(13);
    await act(async () =>
      answer({ name: 'Korvantel', nameEn: 'Korvantel', version: '1.1.1', buildDate: '2026-11-03', dataDir: '/x' }),
    );
    await settle();
    expect($('about-ver')!.textContent).toBe('Version 1.1.1, built 2026-11-03');
    render(null, host);
    applyLanguage('qps');
    await act(async () => render(<AboutDialog list={list} />, host));
    expect($('about-name-en')!.textContent).toBe('Korvantel');
    expect($('about-name')!.textContent).not.toBe('Korvantel');
  });
});
