// The account's sign-in code has the form "MIVR-XXXX-XXXX-XXXX".
const PREFIX = "MIVR";
const HIDDEN = "••••";

function groupsOfFour(text: string): string[] {
  return text.match(/.{1,4}/g) ?? [];
}

// Applied to every keystroke in a code field.
export function formatSignInCode(input: string): string {
  const text = input.toUpperCase().replace(/[^A-Z0-9]/g, "");
  if (!text || PREFIX.startsWith(text)) return text;
  if (text.startsWith(PREFIX))
    return [PREFIX, ...groupsOfFour(text.slice(PREFIX.length, PREFIX.length + 12))].join("-");
  return groupsOfFour(text.slice(0, 12)).join("-");
}

// Only the last group of a well-formed code is shown.
export function maskSignInCode(code: string): string {
  const parts = code ? code.split("-") : [];
  return parts.length === 4 ? `${PREFIX}-${HIDDEN}-${HIDDEN}-${parts[3]}` : `${PREFIX}-${HIDDEN}-${HIDDEN}-${HIDDEN}`;
}
