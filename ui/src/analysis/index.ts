import { registerPanel } from '../explorer/slots';
import { registerDialog } from '../widgets/DialogHost';
import { AnalysisPanel } from './AnalysisPanel';
import { ConfirmEmptyFoldersDialog } from './common';

registerPanel('tab.analysis', AnalysisPanel);
registerDialog('confirm-empty', ConfirmEmptyFoldersDialog);
