import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The output is embedded into the launcher: one page, one script, one style
// sheet and the logo, with no inline script (the page's policy forbids it).
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: process.env.KEL_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : {},
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
  },
});
