import { pathStyle } from './paths';

/** Sparse files are common outside Windows, so what items take on disk is offered in simple mode too. */
export function onDiskOffered(mode: string): boolean {
  return mode === 'advanced' || !pathStyle().windows;
}
