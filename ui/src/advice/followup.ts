// Follow-up conversations live outside the store and the panel, keyed by path, so closing the panel
// keeps them; a reload forgets them and nothing is ever saved.

export interface Turn {
  question: string;
  since?: number;
  answer?: string;
  error?: string;
}

export type Sender = (history: { question: string; answer: string }[], question: string) => Promise<string>;

export const MAX_TURNS = 10;
export const MAX_QUESTION = 500;

const threads = new Map<string, Turn[]>();
const watchers = new Set<() => void>();

function changed(): void {
  for (const w of [...watchers]) w();
}

export function turnsOf(path: string): Turn[] {
  return threads.get(path) ?? [];
}

export function watchTurns(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

const pending = (path: string) => turnsOf(path).some((x) => x.since !== undefined);

function put(path: string, list: Turn[]): void {
  if (list.length) threads.set(path, list);
  else threads.delete(path);
  changed();
}

function send(path: string, index: number, sender: Sender): Promise<void> {
  const list = turnsOf(path);
  const turn = list[index];
  const history = list
    .slice(0, index)
    .filter((x) => x.answer !== undefined)
    .map((x) => ({ question: x.question, answer: x.answer as string }));
  const settle = (done: Turn) => {
    // The answer replaces the turn at its index in the list as it stands now.
    const now = turnsOf(path);
    if (index >= now.length || now[index].question !== turn.question) return;
    put(
      path,
      now.map((x, i) => (i === index ? done : x)),
    );
  };
  return sender(history, turn.question).then(
    (answer) => settle({ question: turn.question, answer: String(answer) }),
    (e) => settle({ question: turn.question, error: typeof e === 'string' ? e : String(e?.message ?? e) }),
  );
}

/** Appends and sends a question; false when it was refused (blank, too long, busy or at the limit). */
export function ask(path: string, text: string, sender: Sender, now = Date.now()): boolean {
  const question = text.trim();
  const list = turnsOf(path);
  if (!question || question.length > MAX_QUESTION || pending(path) || list.length >= MAX_TURNS) return false;
  put(path, [...list, { question, since: now }]);
  void send(path, list.length, sender);
  return true;
}

export function retry(path: string, index: number, sender: Sender, now = Date.now()): void {
  const list = turnsOf(path);
  if (!list[index] || list[index].error === undefined || pending(path)) return;
  put(
    path,
    list.map((x, i) => (i === index ? { question: x.question, since: now } : x)),
  );
  void send(path, index, sender);
}

export function clear(path: string): void {
  if (pending(path) || !threads.has(path)) return;
  put(path, []);
}

/** Tests start from no conversations. */
export function resetThreads(): void {
  threads.clear();
  changed();
}
