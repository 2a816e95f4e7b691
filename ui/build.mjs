// Builds the page twice: the shipped page into dist/ and the development page into
// dist-dev/ (under MIVRA_PAGE_OUT when it is set, see page-output.mjs). Each holds index.html
// with the first frame's styles written into it, the page's style sheet, a small first script
// that loads the hashed main script once the first frame is drawn, the subscription parser, the
// YAML reader and each language's texts as on-demand modules, and the program's icon.
// Only the development page may talk to the local development server on port 4310
// (plain http that any local user could answer): its policy allows it and its account
// client falls back to it when the shell cannot name the account server.
import { build } from "esbuild";
import { copyFile, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { DEVELOPMENT_PAGE_DIR, RELEASE_PAGE_DIR } from "./page-output.mjs";

const here = dirname(fileURLToPath(import.meta.url));

// English's texts come with the main script; every other language's file is a module of its own.
const languageFiles = (await readdir(join(here, "src/i18n/lang"))).filter(
  (f) => f.endsWith(".json") && f !== "en.json",
);
const languageModules = languageFiles.map((file) => `lang-${basename(file, ".json")}`);

// The account server and the product site are reached over https. Frame ancestors cannot
// be set from a meta tag, so that directive is left to the response headers.
export function contentSecurityPolicy(development) {
  const connect = ["'self'", "https://mivra.example", "https://*.mivra.example"];
  if (development) connect.push("http://localhost:4310", "http://127.0.0.1:4310");
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "font-src 'self' data:",
    `connect-src ${connect.join(" ")}`,
    "object-src 'none'",
    "base-uri 'self'",
  ].join("; ");
}

// The bundler writes the page's style sheet for the first script too, as the main script it loads
// imports it; the page keeps the main script's copy.
async function dropBootStyles(assetsDir) {
  const copies = (await readdir(assetsDir)).filter((f) => /^(boot|index)-[\w-]+\.css$/.test(f)).sort();
  if (copies.length !== 2) throw new Error(`expected the style sheet twice, found ${copies.join(", ") || "none"}`);
  const [boot, main] = await Promise.all(copies.map((f) => readFile(join(assetsDir, f), "utf8")));
  if (boot !== main) throw new Error(`${copies.join(" and ")} differ`);
  await rm(join(assetsDir, copies[0]));
}

async function buildPage(dist, development) {
  await rm(dist, { recursive: true, force: true });
  const result = await build({
    absWorkingDir: here,
    entryPoints: [
      { in: "src/first-frame.css", out: "first-frame" },
      { in: "src/boot.ts", out: "boot" },
      { in: "src/main.tsx", out: "index" },
      { in: "src/subscription/index.ts", out: "subscription" },
      { in: "src/yaml.ts", out: "js-yaml" },
      ...languageFiles.map((file, i) => ({ in: `src/i18n/lang/${file}`, out: languageModules[i] })),
    ],
    outdir: join(dist, "assets"),
    entryNames: "[name]-[hash]",
    chunkNames: "chunk-[hash]",
    bundle: true,
    splitting: true,
    format: "esm",
    target: "chrome102",
    minify: true,
    legalComments: "none",
    // The page is served as UTF-8: non-ASCII texts stay as they are instead of \uXXXX escapes.
    charset: "utf8",
    loader: { ".svg": "text" },
    jsx: "automatic",
    jsxImportSource: "preact",
    define: { "globalThis.__MIVRA_DEVELOPMENT_BUILD__": String(development) },
    metafile: true,
    logLevel: "warning",
  });

  await dropBootStyles(join(dist, "assets"));
  const assets = (await readdir(join(dist, "assets"))).sort();
  const find = (re) => {
    const hits = assets.filter((f) => re.test(f));
    if (hits.length !== 1) throw new Error(`expected one asset matching ${re}, found ${hits.join(", ") || "none"}`);
    return hits[0];
  };
  const bootJs = find(/^boot-[\w-]+\.js$/);
  find(/^index-[\w-]+\.js$/);
  const firstFrameCss = find(/^first-frame-[\w-]+\.css$/);
  const pageCss = find(/^index-[\w-]+\.css$/);
  find(/^subscription-[\w-]+\.js$/);
  find(/^js-yaml-[\w-]+\.js$/);
  for (const module of languageModules) find(new RegExp(`^${module}-[\\w-]+\\.js$`));
  if (assets.length !== 6 + languageModules.length) throw new Error(`unexpected assets: ${assets.join(", ")}`);

  // The first frame's styles go into index.html: the first frame is drawn as soon as the document
  // is parsed, without waiting for another file. The page's style sheet, ten times their size,
  // would make that parse longer; it is fetched beside it and applied when the page first renders.
  const firstFrameStyles = await readFile(join(dist, "assets", firstFrameCss), "utf8");
  if (firstFrameStyles.includes("</style")) throw new Error(`${firstFrameCss} cannot be written into a style element`);
  await rm(join(dist, "assets", firstFrameCss));
  const template = await readFile(join(here, "index.html"), "utf8");
  // The first frame draws the brand mark into the document, as the page does.
  const mark = (await readFile(join(here, "public", "mivra-mark.svg"), "utf8")).trim();
  const html = template
    .replace("%CSP%", contentSecurityPolicy(development))
    .replace("%BOOT_JS%", bootJs)
    .replace("%FIRST_FRAME_STYLES%", () => firstFrameStyles)
    .replace("%PAGE_CSS%", pageCss)
    .replace("%BRAND_MARK%", () => mark.replace("<svg ", '<svg class="brand-logo" aria-hidden="true" '));
  await writeFile(join(dist, "index.html"), html);
  // The program's own icon; the brand mark is drawn into the page.
  await copyFile(join(here, "public", "frog-icon.png"), join(dist, "frog-icon.png"));
  // The files the page ships, the page's style sheet among them; the dropped copies are left out.
  const sizes = Object.entries(result.metafile.outputs)
    .filter(([file]) => assets.includes(basename(file)) && basename(file) !== firstFrameCss)
    .map(([file, info]) => `${basename(file)} ${info.bytes} B`);
  console.log(`page built into ${dist}\n  index.html (${html.length} characters)\n  ${sizes.join("\n  ")}`);
}

await buildPage(RELEASE_PAGE_DIR, false);
await buildPage(DEVELOPMENT_PAGE_DIR, true);
