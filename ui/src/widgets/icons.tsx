import type { JSX } from 'preact';

// 16 × 16 line icons in the current text colour; decorative, so hidden from assistive technology.
const PATHS: Record<string, JSX.Element> = {
  back: <path d="M10 3 5 8l5 5" />,
  forward: <path d="m6 3 5 5-5 5" />,
  chevron: <path d="m6 4 4 4-4 4" />,
  up: <path d="M8 13V3M4 7l4-4 4 4" />,
  refresh: <path d="M13 8a5 5 0 1 1-1.5-3.5M13 2.5V5h-2.5" />,
  home: <path d="M2.5 7.5 8 3l5.5 4.5M4 6.5V13h8V6.5" />,
  sun: (
    <g>
      <circle cx="8" cy="8" r="3" />
      <path d="M8 1.5v1.5M8 13v1.5M1.5 8H3M13 8h1.5M3.4 3.4l1 1M11.6 11.6l1 1M3.4 12.6l1-1M11.6 4.4l1-1" />
    </g>
  ),
  moon: <path d="M12.5 10A5 5 0 0 1 6 3.5 5 5 0 1 0 12.5 10Z" />,
  system: (
    <g>
      <circle cx="8" cy="8" r="5.5" />
      <path d="M8 2.5a5.5 5.5 0 0 1 0 11Z" fill="currentColor" />
    </g>
  ),
  close: <path d="m4 4 8 8M12 4l-8 8" />,
  reveal: <path d="M2 4.5h4l1.2 1.5H14V12.5H2ZM2 6h12" />,
  warning: <path d="M8 2.2 14.5 13.5h-13ZM8 6.5v3.2M8 11.5v.3" />,
  drive: (
    <g>
      <rect x="2" y="5" width="12" height="6" rx="1.2" />
      <path d="M11 8h.5" />
    </g>
  ),
  network: (
    <g>
      <rect x="2.5" y="2.5" width="11" height="6" rx="1" />
      <path d="M8 8.5v3M3 13.5h10M8 11.5v2" />
    </g>
  ),
  shield: <path d="M8 2 13 4v4c0 3-2.2 5-5 6-2.8-1-5-3-5-6V4Z" />,
  search: <path d="M7 12A5 5 0 1 0 7 2a5 5 0 0 0 0 10ZM10.7 10.7 14 14" />,
  gear: (
    <g>
      <circle cx="8" cy="8" r="2" />
      <path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4" />
    </g>
  ),
  lock: (
    <g>
      <rect x="3.5" y="7" width="9" height="6.5" rx="1" />
      <path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" />
    </g>
  ),
  pause: <path d="M6 3.5v9M10 3.5v9" />,
  flag: <path d="M3.5 14V2.5M3.5 3h8.5l-2 3 2 3H3.5" />,
  funnel: <path d="M2 3h12L9.5 8.5V13l-3-1.5v-3Z" />,
  basket: <path d="M1.5 6h13l-1.6 7.5H3.1ZM5 6l2-3.5M11 6 9 2.5M6 8.5v2.5M10 8.5v2.5" />,
  basketIn: <path d="M1.5 6h13l-1.6 7.5H3.1ZM5 6l2-3.5M11 6 9 2.5M5.5 9.5l2 1.8 3-3.3" />,
};

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 16 }: { name: IconName | string; size?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.4"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {PATHS[name]}
    </svg>
  );
}

export function FolderGlyph({ open = false, size = 16 }: { open?: boolean; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" focusable="false" class="glyph-folder">
      {open ? (
        <path d="M1.5 4h4.2l1.3 1.5h6.5v1.5H4.2L2 12.5h-.5Zm2.7 3H15l-2.3 6H1.9Z" fill="var(--folder)" />
      ) : (
        <path d="M1.5 3.5h4.2L7 5h7.5v8h-13Z" fill="var(--folder)" />
      )}
    </svg>
  );
}

export function FileGlyph({ color, size = 16 }: { color: string; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" focusable="false" class="glyph-file">
      <path d="M3.5 1.5h6l3 3v10h-9Z" fill="var(--file-glyph)" stroke="var(--file-glyph-stroke)" stroke-width="1" />
      <path d="M9.5 1.5v3h3" fill="none" stroke="var(--file-glyph-stroke)" stroke-width="1" />
      <rect x="5" y="10" width="6" height="2.5" rx="0.6" fill={color} />
    </svg>
  );
}

/** The application's own picture: a disk with a pie slice taken out. */
export function AppIcon({ size = 26 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 26 26" aria-hidden="true" focusable="false">
      <rect x="1" y="1" width="24" height="24" rx="6" fill="var(--accent)" />
      <circle cx="13" cy="13" r="7.5" fill="none" stroke="var(--accent-ink)" stroke-width="2" />
      <path d="M13 13V5.5A7.5 7.5 0 0 1 20.5 13Z" fill="var(--accent-ink)" />
    </svg>
  );
}
