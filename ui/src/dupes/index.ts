import { registerPanel } from '../explorer/slots';
import { registerDialog } from '../widgets/DialogHost';
import { ConfirmManyDialog } from './ConfirmManyDialog';
import { DupesPage } from './DupesPage';
import { DuplicateFilesView } from './DuplicateFilesView';
import { DuplicateFoldersView } from './DuplicateFoldersView';
import { SimilarFoldersView } from './SimilarFoldersView';
import './dupes.css';

registerPanel('tab.dupes', DupesPage);
registerPanel('dupes.same', DuplicateFilesView);
registerPanel('dupes.dupfolders', DuplicateFoldersView);
registerPanel('dupes.folders', SimilarFoldersView);
registerDialog('confirm-similar', ConfirmManyDialog);
