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

// The text a reader sees in each element that `selector` names: the characters drawn inside
// every box that clips them, a run of characters that a box hides or that its ellipsis covers
// written as one "…". Runs inside the page (sent as source text, so it stays self-contained).
export function visibleTextsOf(selector) {
  const pen = document.createElement("canvas").getContext("2d");
  const clippersOf = (node, root) => {
    const boxes = [];
    for (let el = node.parentElement; el; el = el === root ? null : el.parentElement) {
      const style = getComputedStyle(el);
      if (style.overflowX === "visible") continue;
      const rect = el.getBoundingClientRect();
      let [left, right] = [rect.left + el.clientLeft, rect.left + el.clientLeft + el.clientWidth];
      if (style.textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth + 0.5) {
        pen.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const mark = pen.measureText("…").width;
        if (style.direction === "rtl") left += mark;
        else right -= mark;
      }
      boxes.push({ left, right });
    }
    return boxes;
  };
  const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  return [...document.querySelectorAll(selector)].map((root) => {
    let text = "";
    let hiding = false;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const boxes = clippersOf(node, root);
      for (const { segment, index } of segmenter.segment(node.textContent)) {
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + segment.length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const shown =
          rects.length === 0
            ? /^\s+$/.test(segment)
            : rects.every((r) => boxes.every((box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5));
        if (shown) text += segment;
        else if (!hiding) text += "…";
        hiding = !shown;
      }
    }
    return text;
  });
}
