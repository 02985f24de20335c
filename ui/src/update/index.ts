// The offered release in the corner and its dialog.
import { registerPanel } from '../explorer/slots';
import { registerDialog } from '../widgets/DialogHost';
import { UpdateBar } from './UpdateBar';
import { UpdateDialog } from './UpdateDialog';
import './update.css';

registerPanel('corner.update', UpdateBar);
registerDialog('update', UpdateDialog);
