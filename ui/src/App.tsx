import { lazy, Suspense } from 'preact/compat';
import { useEffect } from 'preact/hooks';
import { api, type LaunchOptions } from './client';
import { HomeView } from './home/HomeView';
import { OnboardingDialog } from './home/Onboarding';
import { installKeys } from './keys';
import { setPathStyle, styleFrom } from './paths';
import { getState, isDark, onScanProgress, openScan, setLanguage, setState, TEXT_SIZES, watchStore } from './store';
import { inShell, setWindowTheme, setZoom } from './shell';
import { CornerBars } from './widgets/CornerBars';
import { DialogHost } from './widgets/DialogHost';
import { Toast } from './widgets/Toast';
import type { LangId } from './i18n/runtime';

const loadExplorer = () => import('./explorer/Explorer');
const Explorer = lazy(loadExplorer);

let launchAsked = false;

/** Tests start each page load afresh. */
export function forgetLaunchOptions(): void {
  launchAsked = false;
}

export async function applyLaunchOptions(): Promise<void> {
  if (launchAsked) return;
  launchAsked = true;
  let o: LaunchOptions | null;
  try {
    o = await api.launchOptions();
  } catch {
    return;
  }
  if (!o) return;
  if (o.theme === 'dark' || o.theme === 'light') setState({ themePref: o.theme });
  // The core takes a language code in any letter case and with blanks around it; the page's ids are bare lower case.
  const lang = typeof o.lang === 'string' && o.lang.trim() ? (o.lang.trim().toLowerCase() as LangId) : null;
  if (lang && lang !== getState().lang) await setLanguage(lang);
  if (typeof o.onboarding === 'string') setState({ onboarding: o.onboarding === 'show' });
  if (typeof o.scan === 'string' && o.scan) void openScan(o.scan);
}

function useThemeAndSize() {
  const dark = watchStore(isDark);
  const themePref = watchStore((s) => s.themePref);
  const textSize = watchStore((s) => s.textSize);
  useEffect(() => {
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  }, [dark]);
  useEffect(() => {
    setWindowTheme(themePref === 'system' ? null : themePref).catch(() => {});
  }, [themePref]);
  useEffect(() => {
    document.documentElement.dataset.textSize = textSize;
    if (!inShell()) return;
    const zoom = TEXT_SIZES.find((x) => x.id === textSize)?.zoom ?? 1;
    setZoom(zoom).catch((e) => console.log(`setZoom: ${e}`));
  }, [textSize]);
}

export function Root() {
  const view = watchStore((s) => s.view);
  const lang = watchStore((s) => s.lang);
  const onboarding = watchStore((s) => s.onboarding);
  useThemeAndSize();
  useEffect(() => {
    console.log(`[startup] first render (page +${Math.round(performance.now())} ms)`);
    let gone = false;
    const w = window as Window & { requestIdleCallback?: (cb: () => void) => number };
    if (w.requestIdleCallback) w.requestIdleCallback(() => void loadExplorer());
    else setTimeout(() => void loadExplorer(), 300);
    let unlisten: (() => void) | null = null;
    api.onProgress(onScanProgress).then((u) => {
      if (gone) u();
      else unlisten = u;
    });
    styleFrom(
      api.systemInfo().then((info) => {
        setPathStyle(info?.os, info?.sep);
        setState({ elevated: !!info?.elevated, canElevate: info?.canElevate !== false });
      }),
    );
    void applyLaunchOptions();
    const mq = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
    const onScheme = () => setState({ systemDark: !!mq?.matches });
    mq?.addEventListener?.('change', onScheme);
    const removeKeys = installKeys();
    const update = setTimeout(() => {
      api.updateCheck().then(
        (offer) => {
          if (offer) setState({ updateOffer: offer });
        },
        () => {},
      );
    }, 3000);
    return () => {
      gone = true;
      unlisten?.();
      mq?.removeEventListener?.('change', onScheme);
      removeKeys();
      clearTimeout(update);
    };
  }, []);
  return (
    <div key={lang} class="app-root">
      {view === 'home' ? (
        <HomeView />
      ) : (
        <Suspense fallback={<div class="explorer" />}>
          <Explorer />
        </Suspense>
      )}
      <DialogHost />
      <Toast />
      <CornerBars />
      {onboarding && <OnboardingDialog />}
    </div>
  );
}
