import { registerPanel } from '../explorer/slots';
import { PreviewPanel } from './PreviewPanel';
import { SimilarImagesView } from './SimilarImagesView';
import { SimilarVideosView } from './SimilarVideosView';
import './media.css';

registerPanel('dupes.images', SimilarImagesView);
registerPanel('dupes.videos', SimilarVideosView);
registerPanel('preview', PreviewPanel);
