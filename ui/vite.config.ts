import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The window serves exactly four files from the executable: the document, the main script, the
// style sheet and the explorer script. Everything shared stays in the main script, styles are
// never split per chunk, and nothing is copied from a public folder.
export default defineConfig({
  plugins: [preact()],
  publicDir: false,
  server: { port: 1420, strictPort: true, fs: { allow: ['..'] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    assetsInlineLimit: 100000,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
