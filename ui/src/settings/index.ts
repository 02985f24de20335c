// The settings dialog and the dialogs that hang off it, registered with the dialog host.
import { registerDialog } from '../widgets/DialogHost';
import { AboutDialog } from './AboutDialog';
import { ExclusionsDialog } from './ExclusionsDialog';
import { KeysHelpDialog } from './KeysHelpDialog';
import { SettingsDialog } from './SettingsDialog';
import { TagsDialog } from './TagsDialog';
import './settings.css';

registerDialog('settings', SettingsDialog);
registerDialog('exclude', ExclusionsDialog);
registerDialog('tags', TagsDialog);
registerDialog('help', KeysHelpDialog);
registerDialog('about', AboutDialog);
