import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The build lands where CMake asks (CORVALEN_WEB_OUT), else in dist/.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: process.env.CORVALEN_WEB_OUT || 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    include: ['src/**/*.test.js'],
  },
})
