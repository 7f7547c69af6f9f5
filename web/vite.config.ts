import { defineConfig } from 'vite';

// The app is served at the root of the local server and under a team's prefix on the team
// server: every file is reached by a path relative to the page.
export default defineConfig({
  base: './',
  build: {
    outDir: process.env.MORLISK_WEB_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: { inlineDynamicImports: true },
      // The graph library marks its modules for server components, which this app does not use.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: { include: ['test/**/*.test.ts'] },
});
