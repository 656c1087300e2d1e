import { defineConfig } from 'vite';

export default defineConfig({
  // JSX uses the automatic runtime, so components need no React import; the
  // same transform serves the build and the tests.
  esbuild: { jsx: 'automatic' },
  build: {
    // The output is index.html, the files of public/ at the root, and the hashed
    // bundle under assets/ (assets/index-<hash>.js and assets/index-<hash>.css).
    // The native build passes its own --outDir; dist/ is for local builds.
    outDir: 'dist',
    assetsDir: 'assets',
    // Keep every asset a file of its own rather than an inlined data URL.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    setupFiles: ['src/test/setup.js'],
  },
});
