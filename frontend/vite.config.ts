import { defineConfig, loadEnv } from 'vite';

// The program embeds every file of dist/ (the build writes the list, see CMakeLists.txt); the
// entry names carry no hashes so that the page's own references stay stable. The two map
// libraries and their stylesheets are loaded with import() and so become chunks of their own:
// the page neither evaluates nor styles them at start, only when a map is first opened.
// Build settings shared with the program: the build passes them in as ORVANTA_* variables; the
// defaults match the program's own.
const settings = loadEnv('production', '.', 'ORVANTA_');
const defaultServerURL = settings.ORVANTA_DEFAULT_SERVER_URL || 'https://localhost:8443';
const tokenPrefix = settings.ORVANTA_TOKEN_PREFIX || 'orv_';

export default defineConfig({
  base: '/',
  define: {
    __ORVANTA_DEFAULT_SERVER_URL__: JSON.stringify(defaultServerURL),
    __ORVANTA_TOKEN_PREFIX__: JSON.stringify(tokenPrefix),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'chrome102',
    modulePreload: false,
    cssCodeSplit: true,
    // maplibre alone is about 1 MB; it is loaded only when a preview map opens.
    chunkSizeWarningLimit: 1200,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    environmentOptions: { happyDOM: { url: 'http://localhost/index.html' } },
    include: ['src/**/*.test.ts'],
    // The first test of a file that boots the page imports every screen; on a busy machine that
    // alone can take several seconds. A real hang still fails, just later.
    testTimeout: 30_000,
  },
});
