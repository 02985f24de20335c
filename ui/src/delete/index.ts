import { registerDialog } from '../widgets/DialogHost';
import { DeleteDialog } from './DeleteDialog';
import { DeleteReportDialog } from './DeleteReportDialog';
import { EmptyBinDialog } from './EmptyBinDialog';
import './delete.css';

registerDialog('delete', DeleteDialog);
registerDialog('done', DeleteReportDialog);
registerDialog('empty-bin', EmptyBinDialog);
