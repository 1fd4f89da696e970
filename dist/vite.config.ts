import { defineConfig } from "vite";

// The editor is served at "/" of the admin address: the page refers to its
// files relative to itself ("./assets/<name>-<hash>.js", "./favicon.ico").
// The live preview and the test run draw with the web-flow page's own modules
// (dist_ui/src): their packages resolve to this application's copies, so the
// page has one React.
export default defineConfig({
  base: "./",
  resolve: {
    dedupe: ["react", "react-dom", "marked", "dompurify"],
  },
  build: {
    outDir: "build",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    rollupOptions: {
      // "use client" directives of the canvas library mean nothing here.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
