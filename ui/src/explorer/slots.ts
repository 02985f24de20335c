import type { ComponentType } from 'preact';

// Panels of later features (maps, suggestions, analyses, preview, basket …) plug into the frame by
// name when they land; until then their place stays empty.
const slots = new Map<string, ComponentType>();

export function registerPanel(name: string, view: ComponentType): void {
  slots.set(name, view);
}

export function panel(name: string): ComponentType | undefined {
  return slots.get(name);
}
