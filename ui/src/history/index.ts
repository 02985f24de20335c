import { registerDialog } from '../widgets/DialogHost';
import { HistoryDialog } from './HistoryDialog';
import './history.css';

registerDialog('history', HistoryDialog);
