import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

// The entry script and one style sheet under assets/, and a script for each view loaded when it
// is first opened, all named by content hash (so the server can send them as immutable):
// index.html, assets/index-<hash>.js (the entry and each view's chunk), assets/index-<hash>.css
// and the files of public/.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    // Components are compiled as for the browser (not for server rendering), so a test can mount
    // them on the in-memory renderer of src/testing/mount.ts.
    testTransformMode: { web: ['**/*.test.ts'] },
  },
});
