import { render } from 'preact';
import { Root } from './App';
import { api } from './client';
import { installAutomation } from './automation';
import { installConsoleForwarding } from './console';
import { installFolderLoader } from './folder';
import './map';
import { applyLanguage, readLanguagePref, rememberSystemLanguage, resolveLanguage } from './i18n/runtime';
import { inShell } from './shell';
import { getState, installBasketAutosave, setState } from './store';
import './filter';
import './changes';
import './analysis';
import './export';
import './styles.css';
import './settings';
import './advice';
import './basket';
import './delete';
import './history';
import './move';
import './dupes';
import './media';
import './update';

async function start(): Promise<void> {
  if (inShell()) {
    installConsoleForwarding();
    console.log(`[startup] js start (page +${Math.round(performance.now())} ms)`);
  }
  // The store exists from here on, its language resolved from the webview's own list.
  applyLanguage(getState().lang);
  installBasketAutosave();
  installFolderLoader();
  installAutomation();
  if (inShell()) {
    try {
      rememberSystemLanguage(await api.systemLang());
    } catch {
      /* keep the webview's language */
    }
    const lang = resolveLanguage(readLanguagePref());
    applyLanguage(lang);
    setState({ lang });
    try {
      await api.setLang(lang);
    } catch (e) {
      console.log(`setLang: ${e}`);
    }
  }
  const root = document.getElementById('root');
  if (root) render(<Root />, root);
}

void start();
