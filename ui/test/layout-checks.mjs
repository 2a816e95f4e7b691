// Layout checks shared by the page tests and the real window's tests. `overflowOf` runs inside
// the page (sent as source text, so it stays self-contained).

// Elements whose box passes the main area's sides (the route list floats over the window and is
// measured against the window instead), and the main area's sideways overflow.
export function overflowOf() {
  const area = document.querySelector(".main-area");
  const box = area.getBoundingClientRect();
  const list = document.querySelector(".route-list");
  const bounds = (el) => (list?.contains(el) ? { left: 0, right: window.innerWidth } : box);
  const visible = (el) => {
    const style = getComputedStyle(el);
    const rect = el.getBoundingClientRect();
    return style.visibility !== "hidden" && rect.width > 0 && rect.height > 0;
  };
  const out = [...document.querySelectorAll(".main-area *, .route-list *")]
    .filter((el) => visible(el) && !el.closest("svg"))
    .filter((el) => {
      const rect = el.getBoundingClientRect();
      const { left, right } = bounds(el);
      return rect.right > right + 0.5 || rect.left < left - 0.5;
    })
    .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${el.textContent.slice(0, 30)}"`);
  const pen = document.createElement("canvas").getContext("2d");
  const clipped = [...document.querySelectorAll(".main-area input[placeholder]")]
    .filter((input) => visible(input) && input.value === "")
    .filter((input) => {
      const style = getComputedStyle(input, "::placeholder");
      pen.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return pen.measureText(input.placeholder).width > room;
    })
    .map((input) => input.placeholder);
  return { out, clipped, sideways: area.scrollWidth - area.clientWidth };
}

// A computed background colour without transparency.
export const opaque = (colour) => colour.startsWith("rgb(") || /rgba\(.*,\s*1\)$/.test(colour);

// Words broken inside across lines, in the elements that `selector` names: each word (text
// between blanks, hyphens and slashes, where a line may end) must sit on one line. Runs inside
// the page (sent as source text, so it stays self-contained).
export function brokenWordsOf(selector) {
  const broken = [];
  for (const el of document.querySelectorAll(selector)) {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent;
      for (const match of text.matchAll(/[^\s\-‐/]+/gu)) {
        if (match[0].length < 2) continue;
        const range = document.createRange();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) broken.push(`${el.className}: "${match[0]}" on ${lines.size} lines`);
      }
    }
  }
  return broken;
}
