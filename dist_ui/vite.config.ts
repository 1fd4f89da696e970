import { defineConfig } from "vite";

// The page is served at "/l/<key>", so every asset is referred to relative to
// the page ("./name.ext") and lies at the tree's root beside index.ui.html.
export default defineConfig({
  base: "./",
  build: {
    outDir: "build",
    emptyOutDir: true,
    assetsDir: "",
    sourcemap: false,
    rollupOptions: { input: "index.ui.html" },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
