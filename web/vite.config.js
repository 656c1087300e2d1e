import { defineConfig } from 'vite';

// JSX uses the automatic runtime, so components need no React import. Vitest
// supplies its own transform options and warns when these are set as well, so
// they are left out while tests run (the automatic runtime is the default there).
const jsx = process.env.VITEST ? {} : { esbuild: { jsx: 'automatic' } };

export default defineConfig({
  ...jsx,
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
  },
});
