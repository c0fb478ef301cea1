import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import * as icons from '@element-plus/icons-vue'
import { readFileSync } from 'node:fs'

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'))

// The component kit's components and icons that a template names are imported where they are
// used, each with its own style sheet, so that a page's chunk carries what it shows and the first
// screen loads neither the whole kit nor every icon. (Icons that the code names by text are
// registered in src/icons.js.)
const ICON_NAMES = new Set(Object.keys(icons).filter((name) => /^[A-Z]/.test(name)))
const iconResolver = (name) => (ICON_NAMES.has(name) ? { name, from: '@element-plus/icons-vue' } : undefined)

// The build lands where CMake asks (CORVALEN_WEB_OUT), else in dist/.
export default defineConfig({
  base: './',
  plugins: [
    vue(),
    Components({
      dirs: [],
      dts: false,
      // The unit tests draw nothing: they take no style sheets (Node cannot import them).
      resolvers: [ElementPlusResolver({ importStyle: process.env.VITEST ? false : 'css', directives: true }), iconResolver],
    }),
  ],
  define: { __APP_VERSION__: JSON.stringify(version) },
  build: {
    outDir: process.env.CORVALEN_WEB_OUT || 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    include: ['src/**/*.test.js'],
    // The first import of the component kit takes seconds on a busy machine.
    testTimeout: 20000,
  },
})
