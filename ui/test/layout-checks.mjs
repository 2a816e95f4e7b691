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
