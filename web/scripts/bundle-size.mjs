// Gzipped size of the built panel (web/dist) and web app (web/dist-app) next to a page that only
// mounts React and ReactDOM. Usage: npm run bench:size
import { mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { gzipSync } from "node:zlib";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "..");

async function sizes(assetsDir) {
  const out = { js: 0, css: 0, jsRaw: 0, cssRaw: 0 };
  for (const name of await readdir(assetsDir)) {
    const kind = name.endsWith(".js") ? "js" : name.endsWith(".css") ? "css" : null;
    if (!kind) continue;
    const data = await readFile(join(assetsDir, name));
    out[kind] += gzipSync(data, { level: 9 }).length;
    out[`${kind}Raw`] += data.length;
  }
  return out;
}

const baseDir = await mkdtemp(join(tmpdir(), "norvane-react-only-"));
try {
  await writeFile(join(baseDir, "index.html"), '<div id="root"></div><script type="module" src="/main.js"></script>');
  await writeFile(
    join(baseDir, "main.js"),
    'import { createElement } from "react";\nimport { createRoot } from "react-dom/client";\n' +
      'createRoot(document.getElementById("root")).render(createElement("p", null, "hello"));\n',
  );
  await build({
    root: baseDir,
    logLevel: "warn",
    configFile: false,
    resolve: { alias: { react: join(web, "node_modules/react"), "react-dom": join(web, "node_modules/react-dom") } },
    build: { outDir: join(baseDir, "dist") },
  });
  const panel = await sizes(join(web, "dist/assets"));
  const app = await sizes(join(web, "dist-app/assets"));
  const react = await sizes(join(baseDir, "dist/assets"));
  const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
  console.log(`panel JS   ${kb(panel.js)} gzipped (${kb(panel.jsRaw)} raw)`);
  console.log(`panel CSS  ${kb(panel.css)} gzipped (${kb(panel.cssRaw)} raw)`);
  console.log(`web app JS ${kb(app.js)} gzipped (${kb(app.jsRaw)} raw)`);
  console.log(`web app CSS ${kb(app.css)} gzipped (${kb(app.cssRaw)} raw)`);
  console.log(`React+ReactDOM alone JS ${kb(react.js)} gzipped (${kb(react.jsRaw)} raw)`);
} finally {
  await rm(baseDir, { recursive: true, force: true });
}
