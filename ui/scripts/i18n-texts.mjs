// Finds every text the page can show: the (Chinese, English) pairs written at
// each t("中文", "English") call in the page's sources. The sources are read,
// not run: each is compiled to plain JavaScript (so JSX and types are gone) and
// scanned, so a call whose Chinese argument is not a literal string is reported
// with the shape of the text it builds (each computed part written as
// DYNAMIC_PART); such a text must be one the pattern table translates.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { transformSync } from "esbuild";

export const DYNAMIC_PART = "\u0000";

function sourceFiles(dir) {
  const files = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) files.push(...sourceFiles(path));
    else if (/\.tsx?$/.test(name) && !name.endsWith(".d.ts")) files.push(path);
  }
  return files;
}

const IDENT = /[\w$]/;
// After these characters (or keywords) a "/" starts a regular expression, not a division.
const BEFORE_REGEX = new Set([
  "",
  "(",
  ",",
  "=",
  ":",
  "[",
  "!",
  "&",
  "|",
  "?",
  "{",
  "}",
  ";",
  "+",
  "-",
  "*",
  "%",
  "<",
  ">",
  "~",
  "^",
]);
const KEYWORDS_BEFORE_REGEX = new Set(["return", "typeof", "case", "do", "else", "in", "of", "void", "yield", "await"]);

// Reads a quoted string starting at `start` (the quote); returns its value and end.
function readQuoted(text, start) {
  const quote = text[start];
  let value = "";
  let i = start + 1;
  while (i < text.length && text[i] !== quote) {
    if (text[i] === "\\") {
      const [char, next] = readEscape(text, i);
      value += char;
      i = next;
    } else {
      value += text[i++];
    }
  }
  return { value, end: i + 1 };
}

function readEscape(text, at) {
  const c = text[at + 1];
  const simple = { n: "\n", t: "\t", r: "\r", b: "\b", f: "\f", v: "\v", 0: "\0" };
  if (c in simple) return [simple[c], at + 2];
  if (c === "u" && text[at + 2] === "{") {
    const close = text.indexOf("}", at);
    return [String.fromCodePoint(parseInt(text.slice(at + 3, close), 16)), close + 1];
  }
  if (c === "u") return [String.fromCharCode(parseInt(text.slice(at + 2, at + 6), 16)), at + 6];
  if (c === "x") return [String.fromCharCode(parseInt(text.slice(at + 2, at + 4), 16)), at + 4];
  if (c === "\n") return ["", at + 2];
  return [c, at + 2];
}

// Reads a template literal starting at the backquote. `parts` alternates text
// and the source of each ${…} substitution.
function readTemplate(text, start) {
  const parts = [""];
  let i = start + 1;
  while (i < text.length && text[i] !== "`") {
    if (text[i] === "\\") {
      const [char, next] = readEscape(text, i);
      parts[parts.length - 1] += char;
      i = next;
    } else if (text[i] === "$" && text[i + 1] === "{") {
      const end = skipBalanced(text, i + 1);
      parts.push(text.slice(i + 2, end - 1), "");
      i = end;
    } else {
      parts[parts.length - 1] += text[i++];
    }
  }
  return { parts, end: i + 1 };
}

function skipRegex(text, start) {
  let i = start + 1;
  let inClass = false;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\") i += 2;
    else if (c === "[") ((inClass = true), i++);
    else if (c === "]") ((inClass = false), i++);
    else if (c === "/" && !inClass) break;
    else i++;
  }
  i++;
  while (IDENT.test(text[i] ?? "")) i++;
  return i;
}

// Splits source text into tokens: strings, templates, comments skipped,
// regular expressions, identifiers and single punctuation characters.
function* tokens(text, from = 0, to = text.length) {
  let i = from;
  let previous = "";
  while (i < to) {
    const c = text[i];
    if (/\s/.test(c)) {
      i++;
    } else if (c === "/" && text[i + 1] === "/") {
      i = text.indexOf("\n", i);
      if (i < 0) i = to;
    } else if (c === "/" && text[i + 1] === "*") {
      i = text.indexOf("*/", i) + 2;
    } else if (c === '"' || c === "'") {
      const { value, end } = readQuoted(text, i);
      yield (previous = { kind: "string", value, start: i, end });
      i = end;
    } else if (c === "`") {
      const { parts, end } = readTemplate(text, i);
      yield (previous = { kind: "template", parts, start: i, end });
      i = end;
    } else if (
      c === "/" &&
      (BEFORE_REGEX.has(previous.kind === "punct" ? previous.value : previous ? "x" : "") ||
        (previous.kind === "ident" && KEYWORDS_BEFORE_REGEX.has(previous.value)))
    ) {
      const end = skipRegex(text, i);
      yield (previous = { kind: "regex", start: i, end });
      i = end;
    } else if (IDENT.test(c)) {
      let end = i;
      while (end < to && IDENT.test(text[end])) end++;
      yield (previous = { kind: "ident", value: text.slice(i, end), start: i, end });
      i = end;
    } else {
      yield (previous = { kind: "punct", value: c, start: i, end: i + 1 });
      i++;
    }
  }
}

// The end (exclusive) of the bracketed group opening at `open`.
function skipBalanced(text, open) {
  let depth = 0;
  for (const token of tokens(text, open)) {
    if (token.kind !== "punct") continue;
    if ("([{".includes(token.value)) depth++;
    else if (")]}".includes(token.value) && --depth === 0) return token.end;
  }
  return text.length;
}

// The text an argument builds: literal parts kept, computed parts as DYNAMIC_PART.
// `literal` is true when the argument is one plain string.
function argumentText(argTokens) {
  const only = argTokens.length === 1 ? argTokens[0] : null;
  if (only?.kind === "string") return { literal: true, text: only.value };
  if (only?.kind === "template" && only.parts.length === 1) return { literal: true, text: only.parts[0] };
  let text = "";
  const computed = () => {
    if (!text.endsWith(DYNAMIC_PART)) text += DYNAMIC_PART;
  };
  let depth = 0;
  for (const token of argTokens) {
    if (token.kind === "punct" && "([{".includes(token.value)) depth++;
    if (token.kind === "punct" && ")]}".includes(token.value)) depth--;
    if (depth > 0 || (token.kind === "punct" && ")]}".includes(token.value))) {
      computed();
    } else if (token.kind === "string") {
      text += token.value;
    } else if (token.kind === "template") {
      token.parts.forEach((part, index) => (index % 2 ? computed() : (text += part)));
    } else if (!(token.kind === "punct" && token.value === "+")) {
      computed();
    }
  }
  return { literal: false, text };
}

function callArguments(text, open) {
  const args = [[]];
  let depth = 0;
  for (const token of tokens(text, open)) {
    if (token.kind === "punct" && "([{".includes(token.value) && depth++ === 0) continue;
    if (token.kind === "punct" && ")]}".includes(token.value) && --depth === 0) {
      return { args: args.filter((arg, index) => arg.length || index < args.length - 1), end: token.end };
    }
    if (depth === 1 && token.kind === "punct" && token.value === ",") args.push([]);
    else args[args.length - 1].push(token);
  }
  return { args, end: text.length };
}

// The line of the source where the text's first literal part is written, or for
// a text without one, where the call's compiled text is found (blanks aside).
function lineOf(source, text, callText) {
  const fragment = text.split(DYNAMIC_PART).find((part) => part.trim()) ?? "";
  let offset = fragment ? source.indexOf(fragment) : -1;
  if (offset < 0 && callText) {
    const loose = callText
      .replace(/\s+/g, "")
      .split("")
      .map((c) => c.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))
      .join("\\s*");
    offset = new RegExp(loose).exec(source)?.index ?? -1;
  }
  return offset < 0 ? 0 : source.slice(0, offset).split("\n").length;
}

const HAN = /\p{Script=Han}/u;
const singleLiteral = (arg) =>
  arg.length === 1 && (arg[0].kind === "string" || (arg[0].kind === "template" && arg[0].parts.length === 1));
const literalValue = (arg) => (arg[0].kind === "string" ? arg[0].value : arg[0].parts[0]);

// A helper that takes a text as a (Chinese, English) pair and hands it to t:
// the pairs written at the helper's calls are texts of the page.
function textPairsIn(args) {
  const pairs = [];
  for (let i = 0; i + 1 < args.length; i++) {
    if (!singleLiteral(args[i]) || !singleLiteral(args[i + 1])) continue;
    const [zh, en] = [literalValue(args[i]), literalValue(args[i + 1])];
    if (HAN.test(zh) && en && !HAN.test(en)) pairs.push({ zh, en });
  }
  return pairs;
}

// Every t(…) call of one TypeScript (or TSX) source: { zh, en, literal, line };
// a call whose English argument is computed gets en null. A call handing on two
// plain names (a helper's parameters) is marked `passThrough`; the (Chinese,
// English) literal pairs given to other calls come with `pair` set.
export function textCallsIn(source) {
  const { code } = transformSync(source, {
    loader: "tsx",
    jsx: "automatic",
    jsxImportSource: "preact",
    target: "esnext",
    charset: "utf8",
  });
  const calls = [];
  const list = [...tokens(code)];
  for (let k = 0; k < list.length; k++) {
    const [token, next, before, owner] = [list[k], list[k + 1], list[k - 1], list[k - 2]];
    if (token.kind !== "ident" || next?.kind !== "punct" || next.value !== "(") continue;
    if (before?.kind === "ident" && ["function", "get", "set"].includes(before.value)) continue;
    const { args, end } = callArguments(code, next.start);
    const member = before?.kind === "punct" && before.value === ".";
    if (token.value !== "t" || (member && !(owner?.kind === "ident" && owner.value === "this"))) {
      for (const { zh, en } of textPairsIn(args))
        calls.push({ zh, en, literal: true, pair: true, line: lineOf(source, zh) });
      continue;
    }
    const zh = args[0] ? argumentText(args[0]) : { literal: false, text: "" };
    const en = args[1] ? argumentText(args[1]) : null;
    const passThrough = args.length === 2 && args.every((arg) => arg.length === 1 && arg[0].kind === "ident");
    const line = lineOf(source, zh.text, code.slice(token.start, end));
    calls.push({
      zh: zh.text,
      literal: zh.literal && args.length === 2,
      en: en?.literal ? en.text : null,
      line,
      passThrough,
    });
  }
  return calls;
}

// Every text of the sources under `srcDir`: `texts` maps each literal Chinese
// text to its (first) English, every English it is paired with and where it is
// used; `dynamic` lists the computed ones. `only` picks the files to read.
export function extractPageTexts(srcDir) {
  const texts = new Map();
  const dynamic = [];
  for (const file of sourceFiles(srcDir)) {
    const where = relative(srcDir, file);
    const calls = textCallsIn(readFileSync(file, "utf8"));
    const hasPairs = calls.some((call) => call.pair);
    for (const call of calls) {
      const at = `${where}:${call.line}`;
      // Handing on a helper's pair is known when the file's own calls of it write the pairs.
      if (call.passThrough && hasPairs) continue;
      if (!call.literal) {
        dynamic.push({ shape: call.zh, en: call.en, at });
        continue;
      }
      const known = texts.get(call.zh);
      if (known) known.at.push(at);
      else texts.set(call.zh, { en: call.en, at: [at], variants: new Set() });
      if (call.en !== null) texts.get(call.zh).variants.add(call.en);
    }
  }
  return { texts, dynamic };
}
