import { defineConfig } from 'vitest/config';

// The built page in chromium, one file after another (each starts a browser).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.js'],
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
