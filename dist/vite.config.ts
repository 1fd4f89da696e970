import { defineConfig } from "vite";

// The editor is served at "/" of the admin address: the page refers to its
// files relative to itself ("./assets/<name>-<hash>.js", "./favicon.ico").
export default defineConfig({
  base: "./",
  build: {
    outDir: "build",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
