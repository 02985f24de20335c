import { MergeDialog } from '../dupes/MergeDialog';
import { registerDialog } from '../widgets/DialogHost';
import { CompressDialog } from './CompressDialog';
import { MoveDialog } from './MoveDialog';
import './move.css';

registerDialog('move', MoveDialog);
registerDialog('compress', CompressDialog);
registerDialog('merge', MergeDialog);
