// Prints the gzipped size of what the first screen loads: the scripts, module
// preloads and style sheets that the built index.html refers to. Screens that
// are loaded when first used are not counted.
//   node report_size.mjs <build directory>

import { readFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";

const GOAL_KB = 150;
const dir = process.argv[2] ?? "build";
const html = readFileSync(path.join(dir, "index.html"), "utf8");
const refs = [...html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="\.\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);

const sizes = { js: 0, css: 0 };
for (const ref of new Set(refs)) {
  const bytes = gzipSync(readFileSync(path.join(dir, ref)), { level: 9 }).length;
  sizes[ref.endsWith(".css") ? "css" : "js"] += bytes;
}
const kb = (n) => (n / 1024).toFixed(1);
const total = sizes.js + sizes.css;
console.log(`editor first screen, gzipped: JavaScript ${kb(sizes.js)} KB + CSS ${kb(sizes.css)} KB = ${kb(total)} KB (goal <= ${GOAL_KB} KB)`);
