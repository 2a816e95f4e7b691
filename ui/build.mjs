// Builds the page twice: the shipped page into dist/ and the development page into
// dist-dev/ (under MIVRA_PAGE_OUT when it is set, see page-output.mjs). Each holds index.html
// with the page's style sheet written into it, the hashed main script, the subscription parser, the
// YAML reader and each language's texts as on-demand modules, and the two images.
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

async function buildPage(dist, development) {
  await rm(dist, { recursive: true, force: true });
  const result = await build({
    absWorkingDir: here,
    entryPoints: [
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
    jsx: "automatic",
    jsxImportSource: "preact",
    define: { "globalThis.__MIVRA_DEVELOPMENT_BUILD__": String(development) },
    metafile: true,
    logLevel: "warning",
  });

  const assets = (await readdir(join(dist, "assets"))).sort();
  const find = (re) => {
    const hits = assets.filter((f) => re.test(f));
    if (hits.length !== 1) throw new Error(`expected one asset matching ${re}, found ${hits.join(", ") || "none"}`);
    return hits[0];
  };
  const mainJs = find(/^index-[\w-]+\.js$/);
  const mainCss = find(/^index-[\w-]+\.css$/);
  find(/^subscription-[\w-]+\.js$/);
  find(/^js-yaml-[\w-]+\.js$/);
  for (const module of languageModules) find(new RegExp(`^${module}-[\\w-]+\\.js$`));
  if (assets.length !== 4 + languageModules.length) throw new Error(`unexpected assets: ${assets.join(", ")}`);

  // The style sheet goes into index.html: the first frame is drawn as soon as the document is
  // parsed, without waiting for another file, and the main script no longer waits for one either.
  const styles = await readFile(join(dist, "assets", mainCss), "utf8");
  if (styles.includes("</style")) throw new Error(`${mainCss} cannot be written into a style element`);
  await rm(join(dist, "assets", mainCss));
  const template = await readFile(join(here, "index.html"), "utf8");
  const html = template
    .replace("%CSP%", contentSecurityPolicy(development))
    .replace("%MAIN_JS%", mainJs)
    .replace("%STYLES%", () => styles);
  await writeFile(join(dist, "index.html"), html);
  for (const image of ["mivra-mark.svg", "frog-icon.png"]) {
    await copyFile(join(here, "public", image), join(dist, image));
  }
  const sizes = Object.entries(result.metafile.outputs)
    .filter(([file]) => basename(file) !== mainCss)
    .map(([file, info]) => `${basename(file)} ${info.bytes} B`);
  console.log(`page built into ${dist}\n  index.html (${html.length} characters)\n  ${sizes.join("\n  ")}`);
}

await buildPage(RELEASE_PAGE_DIR, false);
await buildPage(DEVELOPMENT_PAGE_DIR, true);
