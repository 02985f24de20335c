import { registerPanel } from '../explorer/slots';
import { registerDialog } from '../widgets/DialogHost';
import { HistoryDialog } from './HistoryDialog';
import { InterruptedNotice } from './InterruptedNotice';
import './history.css';

registerDialog('history', HistoryDialog);
registerPanel('corner.interrupted', InterruptedNotice);
