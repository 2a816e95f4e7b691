// The YAML reader, built as its own script and loaded only for Clash content.
export { load, JSON_SCHEMA, mergeTag } from "js-yaml";
