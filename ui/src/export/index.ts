import { registerPanel } from '../explorer/slots';
import { registerDialog } from '../widgets/DialogHost';
import { ExportDialog } from './ExportDialog';
import { MapExportButton } from './MapExportButton';
import './export.css';

registerDialog('export', ExportDialog);
registerPanel('subbar.export', MapExportButton);
