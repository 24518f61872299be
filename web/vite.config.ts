import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

const here = (name: string) => decodeURIComponent(new URL(name, import.meta.url).pathname);
const bootEntry = here('./src/boot.ts');

// The script that sends the first view's requests (src/boot.ts) is an entry of its own, named in
// the index before the application's: being small, it runs while the rest of the code is still
// arriving or being compiled. The application imports it too, so it runs once either way.
function bootFirst(): Plugin {
  return {
    name: 'vantrell-boot-first',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const boot = Object.values(ctx.bundle ?? {}).find(
          (c) => c.type === 'chunk' && c.isEntry && c.facadeModuleId === bootEntry,
        );
        if (!boot || boot.type !== 'chunk') throw new Error('the build has no boot script');
        return [
          {
            tag: 'script',
            attrs: { type: 'module', async: true, crossorigin: true, src: `/${boot.fileName}` },
            injectTo: 'head-prepend',
          },
        ];
      },
    },
  };
}

// The entry script and one style sheet under assets/, and a script for each view loaded when it
// is first opened, all named by content hash (so the server can send them as immutable):
// index.html, assets/index-<hash>.js (the entry and each view's chunk), assets/index-<hash>.css
// and the files of public/.
export default defineConfig({
  plugins: [vue(), bootFirst()],
  base: '/',
  // Every component is written with <script setup>: Vue's options API and its development hooks
  // are left out of the bundle.
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      input: { index: here('./index.html'), boot: bootEntry },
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
