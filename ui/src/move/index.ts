import { MergeDialog } from '../dupes/MergeDialog';
import { inShell } from '../shell';
import { registerDialog } from '../widgets/DialogHost';
import { CompressDialog } from './CompressDialog';
import { MoveDialog } from './MoveDialog';
import { noticeInterruptedMove } from './recovery';
import './move.css';

registerDialog('move', MoveDialog);
registerDialog('compress', CompressDialog);
registerDialog('merge', MergeDialog);

if (inShell()) setTimeout(() => void noticeInterruptedMove(), 0);
