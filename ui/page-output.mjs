// Where the page build writes the shipped page ("dist") and the development page ("dist-dev"),
// and where the page tests read them: the folder named by MIVRA_PAGE_OUT (the CMake build sets its
// own build directory), else this folder when the page is built on its own.
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = process.env.MIVRA_PAGE_OUT ? resolve(process.env.MIVRA_PAGE_OUT) : dirname(fileURLToPath(import.meta.url));

export const RELEASE_PAGE_DIR = join(root, "dist");
export const DEVELOPMENT_PAGE_DIR = join(root, "dist-dev");
