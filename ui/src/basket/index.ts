import { registerPanel } from '../explorer/slots';
import { registerDialog } from '../widgets/DialogHost';
import { BasketPanel } from './BasketPanel';
import { KeptWarnDialog } from './KeptWarnDialog';
import './basket.css';

registerPanel('basket', BasketPanel);
registerDialog('kept-warn', KeptWarnDialog);
