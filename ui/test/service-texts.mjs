// The texts the local agent service writes that reach the agent page (fixtures/agent/
// service-texts.json). Each row names the C++ files that build its text and gives the text's
// parts in turn: a string literal of those files, then the value the service puts after it, and
// so on. A text the service no longer writes thus fails its check instead of silently showing
// in Chinese.
import { readFileSync } from "node:fs";
import { join } from "node:path";

const UI_DIR = new URL("..", import.meta.url).pathname;
const REPO_DIR = join(UI_DIR, "..");

const rows = JSON.parse(readFileSync(join(UI_DIR, "test", "fixtures", "agent", "service-texts.json"), "utf8"));

export const SERVICE_TEXTS = rows.map(({ from, parts }) => ({
  from,
  text: parts.join(""),
  literals: parts.filter((part, index) => index % 2 === 0 && part !== ""),
  values: parts.filter((part, index) => index % 2 === 1 && part !== ""),
}));

// A file's text with adjacent string literals joined, as the compiler joins them.
function joinedLiterals(path) {
  return readFileSync(join(REPO_DIR, path), "utf8").replace(/"\s*\n\s*"/g, "");
}

// The literals of a row that none of its files holds.
export function literalsNotInSources({ from, literals }) {
  const sources = from.map(joinedLiterals).join("\n");
  return literals.filter((literal) => !sources.includes(literal));
}
