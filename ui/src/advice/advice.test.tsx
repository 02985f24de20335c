import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { ExplainPanel, FollowUpThread, type ItemExplanation } from './ExplainPanel';
import { ask, resetThreads, turnsOf, type Sender } from './followup';
import { SuggestionsCallout, tickRange, type Suggestion } from './common';
import { SuggestionsPanel } from './SuggestionsPanel';

const MiB = 1024 * 1024;
let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  resetStore({
    scanId: 1,
    root: '/home/u',
    view: 'explore',
    progress: { scanId: 1, done: true } as never,
    tab: 'suggest',
  });
  resetThreads();
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
  vi.useRealTimers();
  delete window.__kvShell;
});

const $ = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const $$ = (id: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => flush());
};
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const card = (rule: string) => host.querySelector<HTMLElement>(`[data-testid="sg-card"][data-rule="${rule}"]`)!;
const within = (el: HTMLElement, id: string) => el.querySelector<HTMLElement>(`[data-testid="${id}"]`);

const group = (p: Partial<Suggestion>): Suggestion => ({
  id: 'g',
  title: 'Group',
  risk: 'safe',
  explain: 'Explained',
  freed: null,
  shared: null,
  estimated: false,
  evidence: '',
  noDelete: false,
  link: '',
  total: 1000,
  count: 1,
  ...p,
});
const answer = (groups: Suggestion[], ready = true, honest = { running: false, done: 0, total: 0 }) => ({
  ready,
  groups,
  honest,
});
const row = (id: number) => ({
  id,
  name: `f${id}`,
  folder: '/home/u/cache',
  isDir: false,
  cat: 0,
  size: 10,
  files: 1,
  mtime: 0,
  tag: 0,
  kept: false,
});
const items = (n: number) => (a: { limit: number }) => {
  const ids = Array.from({ length: n }, (_, i) => i + 100);
  return { total: n, ids, rows: ids.slice(0, a.limit).map(row) };
};

describe('tickRange', () => {
  const order = [1, 2, 3, 4, 5];
  it.each([
    ['plain click ticks only the clicked id', [], 2, 4, false, [4]],
    ['shift on an unticked row ticks the whole range', [2], 2, 4, true, [2, 3, 4]],
    ['shift works upwards too', [], 5, 2, true, [2, 3, 4, 5]],
    ['shift on a ticked row unticks the range from the anchor', [1, 2, 3, 4, 5], 1, 3, true, [4, 5]],
    ['an anchor outside the order toggles only the clicked id', [1], 9, 3, true, [1, 3]],
  ])('%s', (_, ticked, anchor, clicked, shift, want) => {
    expect([...tickRange(order, new Set(ticked), anchor, clicked, shift)].sort()).toEqual(want);
  });
});

describe('SuggestionsPanel', () => {
  it('shows only the waiting text while the result is not ready, and the failure when the command is not served', async () => {
    mockShell({ suggestions: () => answer([group({})], false) });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    expect($('sg-wait')?.textContent).toContain('Once the scan is done');
    expect($$('sg-card')).toHaveLength(0);
    // A build that does not serve the command says so once the scan is done, and claims nothing.
    render(null, host);
    mockShell({});
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    expect($('sg-error')?.textContent).toBe('This action is not available in this version of the program.');
    expect($('sg-summary')).toBeNull();
  });

  it('hides risky groups in simple mode, names how many, and leaves risky and information-only groups out of the summary', async () => {
    mockShell({
      suggestions: () =>
        answer([
          group({ id: 'r', risk: 'risky', total: 5 * MiB, freed: 5 * MiB, shared: 0 }),
          group({ id: 'i', risk: 'review', noDelete: true, total: 7 * MiB, freed: 7 * MiB, shared: 0 }),
        ]),
    });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    expect($$('sg-card').map((c) => c.dataset.rule)).toEqual(['i']);
    expect($('sg-hidden-risky')?.textContent).toBe(
      '1 risky suggestion is hidden in Simple mode; switch to Advanced mode to see it.',
    );
    expect($('sg-summary-size')?.textContent).toBe('0 B');
    expect(within(card('i'), 'sg-nodelete')).not.toBeNull();
    expect(within(card('i'), 'sg-add')).toBeNull();

    render(null, host);
    mockShell({ suggestions: () => answer([group({ id: 'r', risk: 'risky' })]) });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    expect($('sg-nothing')).not.toBeNull();
    expect($('sg-hidden-risky')?.textContent).toContain('1 risky suggestion');
    await act(async () => setState({ mode: 'advanced' }));
    await settle();
    expect($$('sg-card').map((c) => c.dataset.rule)).toEqual(['r']);
    expect($('sg-hidden-risky')).toBeNull();
  });

  it('asks again while the really-freed job runs and turns the total into the freed figure once it ends', async () => {
    let n = 0;
    const m = mockShell({
      suggestions: () =>
        ++n === 1
          ? answer([group({ total: 300 * MiB, count: 3 })], true, { running: true, done: 50, total: 200 })
          : answer([group({ total: 300 * MiB, count: 3, freed: 200 * MiB, shared: 100 * MiB })]),
      suggestion_items: items(3),
    });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    expect($('sg-total')?.textContent).toBe('300.0 MB');
    expect(within(card('g'), 'sg-size')?.textContent).toContain('3 items');
    expect($('sg-counting')?.textContent).toContain('25%');
    expect($('sg-summary-size')?.textContent).toContain('300.0 MB');
    await act(() => sleep(800));
    await settle();
    expect(m.named('suggestions')).toHaveLength(2);
    expect($('sg-freed')?.textContent).toBe('200.0 MB');
    expect(within(card('g'), 'sg-size')?.textContent).toContain('3 items · 300.0 MB listed');
    expect($('sg-counting')).toBeNull();
    expect($('sg-summary')?.textContent).toContain('100.0 MB of it is hard-linked');
    // The job is done: no further requests.
    await act(() => sleep(800));
    expect(m.named('suggestions')).toHaveLength(2);
  });

  it('notes shared space only above 50 MiB and 1% of the group', async () => {
    mockShell({
      suggestions: () =>
        answer([
          group({ id: 'a', total: 1000 * MiB, freed: 950 * MiB, shared: 50 * MiB }),
          group({ id: 'b', total: 1000 * MiB, freed: 940 * MiB, shared: 60 * MiB, estimated: true }),
          group({ id: 'c', total: 100000 * MiB, freed: 99940 * MiB, shared: 60 * MiB }),
        ]),
      suggestion_items: items(1),
    });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    expect(within(card('a'), 'sg-shared')).toBeNull();
    expect(within(card('b'), 'sg-shared')?.querySelector('b')?.textContent).toBe('60.0 MB');
    expect(within(card('b'), 'sg-shared')?.textContent).toContain('estimated from a sample');
    expect(within(card('c'), 'sg-shared')).toBeNull();
  });

  it('lists 100 of 250 items, adds all 250, and then offers only taking the whole group out again', async () => {
    const m = mockShell({
      suggestions: () => answer([group({ count: 250, total: 2500 })]),
      suggestion_items: items(250),
      kept_among: () => [],
      basket_summary: (a) => ({ ids: a.ids, total: 0, rows: [] }),
    });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    // The first group opens by itself once.
    expect($$('sg-row')).toHaveLength(100);
    expect($('sg-more')?.textContent).toBe('150 more items are not listed here');
    expect($('sg-add')?.textContent).toBe('Add to the cleanup basket');
    await act(async () => $('sg-add')!.click());
    await settle();
    expect(getState().basket).toHaveLength(250);
    expect(m.named('suggestion_items').some((c) => c.args.limit === 0)).toBe(true);
    expect($('sg-add')?.textContent).toBe('✓ All added');
    expect(($('sg-add') as HTMLButtonElement).disabled).toBe(true);
    expect($('sg-group-in-basket')?.textContent).toBe('250 of these are in the basket');
    expect($('undo-add')?.textContent).toBe('Cancel');
    await act(async () => $('undo-add')!.click());
    expect(getState().basket).toHaveLength(0);
  });

  it('ticks rows by click and shift-click, adds the ticked ones, and a double click on a closed head opens it once', async () => {
    mockShell({
      suggestions: () => answer([group({ id: 'a', count: 5 }), group({ id: 'b', count: 2 })]),
      suggestion_items: items(5),
      kept_among: () => [],
      basket_summary: (a) => ({ ids: a.ids, total: 0, rows: [] }),
    });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    const rows = () => [...card('a').querySelectorAll<HTMLElement>('[data-testid="sg-row"]')];
    await act(async () => rows()[1].click());
    await act(async () => rows()[3].dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true })));
    expect(within(card('a'), 'sg-checked')?.textContent).toBe('3 of 5 ticked');
    await act(async () => within(card('a'), 'sg-add-checked')!.click());
    await settle();
    expect(getState().basket).toEqual([101, 102, 103]);

    const head = within(card('b'), 'sg-card-head')!;
    await act(async () => head.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 })));
    await act(async () => head.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 2 })));
    await settle();
    expect(within(card('b'), 'sg-items')).not.toBeNull();
  });

  it('exports the shown groups as one table of their items, each under its title and risk', async () => {
    const m = mockShell({
      suggestions: () => answer([group({ id: 'a', title: 'Caches', count: 2 }), group({ id: 'r', risk: 'risky' })]),
      suggestion_items: items(2),
    });
    setState({ current: 4 });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    await act(async () => $('sg-export')!.click());
    const source = getState().dialog?.source as { name: string; reportRoot: number; table: () => Promise<never> };
    expect(source).toMatchObject({ name: 'Cleanup suggestions', reportRoot: 4 });
    const table: { columns: { name: string }[]; rows: unknown[][] } = await source.table();
    expect(
      m
        .named('suggestion_items')
        .filter((c) => c.args.limit === 100000)
        .map((c) => c.args.id),
    ).toEqual(['a']);
    expect(table.columns.map((c) => c.name).slice(0, 3)).toEqual(['Suggestion', 'Verdict', 'Name']);
    expect(table.rows).toEqual([
      ['Caches', 'Safe', 'f100', 'Other', 10, 1, 0, '/home/u/cache'],
      ['Caches', 'Safe', 'f101', 'Other', 10, 1, 0, '/home/u/cache'],
    ]);
  });

  it('marks the whole group Keep from its card', async () => {
    const m = mockShell({
      suggestions: () => answer([group({ count: 3 })]),
      suggestion_items: items(3),
      set_tag: () => null,
      node_info: () => ({ name: 'x' }),
    });
    await act(async () => render(<SuggestionsPanel />, host));
    await settle();
    const keep = within(card('g').querySelector('.sg-actions') as HTMLElement, 'keep-button')!;
    await act(async () => keep.click());
    await settle();
    expect(m.named('set_tag')[0].args).toEqual({ ids: [100, 101, 102], kind: 1 });
  });
});

describe('SuggestionsCallout', () => {
  it('shows the counting wording while not ready and gives up after 200 requests', async () => {
    vi.useFakeTimers();
    const m = mockShell({
      suggestions: () => answer([group({ total: 4 * MiB })], true, { running: true, done: 1, total: 9 }),
    });
    await act(async () => render(<SuggestionsCallout />, host));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect($('sg-callout')?.textContent).toContain('still counting shared files');
    expect($('sg-callout')?.textContent).toContain('4.0 MB');
    await act(() => vi.advanceTimersByTimeAsync(1500 * 250));
    expect(m.named('suggestions')).toHaveLength(200);
    expect($('sg-callout')?.textContent).toContain('still counting shared files');
    await act(async () => $('sg-callout')!.click());
    expect(getState().tab).toBe('suggest');
  });
});

const explained = (p: Partial<ItemExplanation>): ItemExplanation => ({
  path: '/home/u/app/node_modules/left-pad/index.js',
  name: 'index.js',
  isDir: false,
  size: 120,
  files: 1,
  rule: null,
  ai: null,
  aiEnabled: false,
  aiProvider: null,
  ...p,
});
const ruleEx = {
  source: 'rule',
  title: 'JavaScript packages',
  purpose: 'P',
  delete: 'D',
  after: 'A',
  risk: 'safe' as const,
  matched: 'node_modules',
  inside: true,
  evidence: '',
};

describe('ExplainPanel', () => {
  it('explains an item by the folder it lies in and, with AI off, offers only the settings hint', async () => {
    mockShell({ explain_item: () => explained({ rule: ruleEx }) });
    setState({ explain: 7 });
    await act(async () => render(<ExplainPanel />, host));
    await settle();
    expect($('ex-rule-card')?.textContent).toContain('JavaScript packages');
    expect($('ex-inside')?.textContent).toBe('index.js lies inside node_modules; this explains that folder.');
    expect($('ex-level')?.textContent).toBe('Can delete');
    expect($('ex-enable-hint')).not.toBeNull();
    expect($('ex-ask-ai')).toBeNull();
    expect($('followup')).toBeNull();
    await act(async () => $('ex-close')!.click());
    expect(getState().explain).toBeNull();
  });

  it('asks the AI when nothing is known, then shows its card and the thread; a late answer for another item is dropped', async () => {
    let release: (v: unknown) => void = () => {};
    const m = mockShell({
      explain_item: (a) =>
        explained({ name: `n${a.id}`, path: `/p/n${a.id}`, isDir: true, aiEnabled: true, aiProvider: 'gemini' }),
      ai_explain: () => new Promise((r) => (release = r)),
    });
    setState({ explain: 1 });
    await act(async () => render(<ExplainPanel />, host));
    await settle();
    expect($('ex-unknown-card')?.textContent).toContain('Not sure what this is');
    expect($('ex-unknown-card')?.textContent).toContain('this folder');
    expect($('followup')).toBeNull();
    expect($('ex-enable-hint')).toBeNull();
    await act(async () => $('ex-ask-ai')!.click());
    expect($('ex-ask-ai')?.textContent).toBe('Asking Gemini…');
    await act(async () => release({ ...ruleEx, source: 'gemini', title: 'A cache', inside: false }));
    await settle();
    expect($('ex-ai-card')?.textContent).toContain('Added by AI (Gemini), for reference only');
    expect($('followup')).not.toBeNull();
    expect(window.__kvq?.lastAi).toMatchObject({ source: 'gemini' });

    await act(async () => setState({ explain: 2 }));
    await settle();
    await act(async () => $('ex-ask-ai')!.click());
    await act(async () => setState({ explain: 3 }));
    await settle();
    await act(async () => release({ ...ruleEx, source: 'gemini', title: 'Late', inside: false }));
    await settle();
    expect($('ex-ai-card')).toBeNull();
    expect($('ex-ask-ai')?.textContent).toBe('Ask Gemini');
    expect(m.named('ai_explain')).toHaveLength(2);
  });

  it('shows the failure of the lookup in place of the item', async () => {
    mockShell({
      explain_item: () => {
        throw 'This item was not found';
      },
    });
    setState({ explain: 9 });
    await act(async () => render(<ExplainPanel />, host));
    await settle();
    expect($('ex-error')?.textContent).toBe('This item was not found');
    expect($('ex-item')).toBeNull();
  });
});

describe('FollowUpThread', () => {
  const draft = async (text: string) => {
    const el = $('fu-draft') as HTMLTextAreaElement;
    el.value = text;
    await act(async () => el.dispatchEvent(new Event('input', { bubbles: true })));
  };

  it('sends no blank question, retries a failed one with only the answered turns before it, and keeps the thread across panels', async () => {
    const seen: { history: unknown[]; question: string }[] = [];
    let fail = true;
    const sender: Sender = async (history, question) => {
      seen.push({ history, question });
      if (question === 'two' && fail) throw 'The AI did not answer in time';
      return `re ${question}`;
    };
    await act(async () => render(<FollowUpThread path="/p" provider="Codex" sender={sender} />, host));
    await draft('   ');
    expect(($('fu-send') as HTMLButtonElement).disabled).toBe(true);
    expect(ask('/p', '   ', sender)).toBe(false);
    await draft('one');
    await act(async () => $('fu-send')!.click());
    await settle();
    expect(($('fu-draft') as HTMLTextAreaElement).value).toBe('');
    await draft('two');
    await act(async () =>
      $('fu-draft')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })),
    );
    await settle();
    expect($('fu-error')?.textContent).toBe('The AI did not answer in time');
    expect($$('fu-turn')[1].textContent).toContain('two');
    await draft('three');
    await act(async () => $('fu-send')!.click());
    await settle();
    const onlyOne = [{ question: 'one', answer: 're one' }];
    expect(seen[2]).toEqual({ history: onlyOne, question: 'three' });
    fail = false;
    await act(async () => $('fu-retry')!.click());
    await settle();
    expect(seen[3]).toEqual({ history: onlyOne, question: 'two' });
    expect($$('fu-answer').map((x) => x.textContent)).toEqual(['re one', 're two', 're three']);

    render(null, host);
    await act(async () => render(<FollowUpThread path="/p" provider="Codex" sender={sender} />, host));
    expect($$('fu-turn')).toHaveLength(3);
  });

  it('replaces the input by the limit note at the tenth turn and gives it back after clearing', async () => {
    const sender: Sender = async (_, q) => `a ${q}`;
    for (let i = 0; i < 10; i++) {
      expect(ask('/q', `q${i}`, sender)).toBe(true);
      await flush();
    }
    expect(ask('/q', 'eleven', sender)).toBe(false);
    await act(async () => render(<FollowUpThread path="/q" provider="Claude" sender={sender} />, host));
    expect($('fu-limit')).not.toBeNull();
    expect($('fu-draft')).toBeNull();
    await act(async () => $('fu-clear')!.click());
    expect(turnsOf('/q')).toHaveLength(0);
    expect($('fu-draft')).not.toBeNull();
  });
});
