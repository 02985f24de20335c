import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { pathStyle, type PathStyle } from '../paths';

export interface MoveTarget {
  drive: string;
  label: string;
  free: number;
  dest: string;
  ok: boolean;
  reason: string | null;
}

export interface MovePlan {
  path: string;
  size: number;
  /** The space the folder takes on disk, which is what a target needs room for. */
  alloc?: number;
  files: number;
  etaSecs: number;
  blocked: string | null;
  targets: MoveTarget[];
}

export interface MoveResult {
  ok: boolean;
  message: string;
  from: string;
  to: string;
  bytes: number;
  drives: [string, number, number][];
  copyMs: number;
  verifyMs: number;
  /** The folders whose content the run changed (the parents of both places), for the views to read again. */
  touched?: { path: string; id: number | null }[];
}

/** What a move back would do: the link, where the folder now is, and the size its move recorded. */
export interface MoveBackPlan {
  link: string;
  far: string | null;
  bytes: number | null;
}

export interface MoveStatus {
  running: boolean;
  back: boolean;
  stage: number;
  doneBytes: number;
  totalBytes: number;
  doneFiles: number;
  totalFiles: number;
  result: MoveResult | null;
}

export interface CompressEstimate {
  files: number;
  bytes: number;
  allocNow: number;
  allocAfter: number;
  sampledFiles: number;
  sampledBytes: number;
}

export interface CompressResult {
  files: number;
  failed: number;
  allocBefore: number;
  allocAfter: number;
  cancelled: boolean;
  failures: string[];
}

export interface CompressStatus {
  running: boolean;
  done: number;
  total: number;
  elapsedMs: number;
  result: CompressResult | null;
}

const STAGES = ['mv.preparing', 'mv.stage.copy', 'mv.stage.verify', 'mv.stage.link', 'mv.stage.delete', 'common.done'];

export function stageName(stage: number): string {
  return t(STAGES[stage] ?? STAGES[0]);
}

/** Share of a job that is done, kept within 0..1 and 0 while the total is not known. */
export function fraction(done: number, total: number): number {
  if (!(total > 0) || !(done > 0)) return 0;
  return Math.min(1, done / total);
}

/** The first target that can take the folder, which the dialog chooses for the user. */
export function firstOkDrive(plan: MovePlan | null): string | null {
  return plan?.targets?.find((x) => x.ok)?.drive ?? null;
}

/** A drive root in its short form: the letter and colon on Windows, the mount point elsewhere. */
export function driveShort(root: string, s: PathStyle = pathStyle()): string {
  if (s.windows) return root.slice(0, 2);
  let out = root;
  while (out.length > 1 && out.endsWith('/')) out = out.slice(0, -1);
  return out;
}

/** Free space after a move with the signed change, and whether the drive gained room. */
export function freeChange(before: number, after: number): { text: string; up: boolean } {
  const diff = after - before;
  const signed = (diff >= 0 ? '+' : '\u2212') + sizeText(Math.abs(diff));
  return { text: sizeText(after) + t('common.paren', { x: signed }), up: after > before };
}

/** The confirmation's line naming both places and, when the move recorded it, the size. */
export function backPlanText(p: MoveBackPlan): string | null {
  if (!p.far) return null;
  const names = { far: shownName(p.far), link: shownName(p.link) };
  return p.bytes == null ? t('mv.backPlanNoSize', names) : t('mv.backPlan', { ...names, size: sizeText(p.bytes) });
}

/** The toast after a finished move: where it went and every drive's free space before and after. */
export function moveToast(r: MoveResult, back: boolean): string {
  const free = (r.drives ?? [])
    .map(([root, before, after]) =>
      t('mv.driveFree', { d: driveShort(root), before: sizeText(before), after: sizeText(after) }),
    )
    .join(t('common.listSep'));
  return t(back ? 'mv.doneBack' : 'mv.doneTo', { to: shownName(r.to), free });
}
