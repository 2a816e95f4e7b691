// Lets node's test runner import the page's TypeScript sources directly.
import { register } from "node:module";
register("./ts-loader.mjs", import.meta.url);
