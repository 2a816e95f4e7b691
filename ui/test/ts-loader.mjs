import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { transform } from "esbuild";

export async function load(url, context, nextLoad) {
  if (/\.tsx?$/.test(url)) {
    const source = await readFile(fileURLToPath(url), "utf8");
    const { code } = await transform(source, {
      loader: url.endsWith(".tsx") ? "tsx" : "ts",
      format: "esm",
      jsx: "automatic",
      jsxImportSource: "preact",
      sourcefile: fileURLToPath(url),
      sourcemap: "inline",
      target: "node20",
    });
    return { format: "module", source: code, shortCircuit: true };
  }
  if (url.endsWith(".json") && url.startsWith("file:")) {
    const source = await readFile(fileURLToPath(url), "utf8");
    return { format: "module", source: `export default ${source};`, shortCircuit: true };
  }
  return nextLoad(url, context);
}
