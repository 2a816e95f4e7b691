import { memo } from "preact/compat";
import { useState } from "preact/hooks";
import mark from "../../public/mivra-mark.svg";

// The brand mark is drawn into the page rather than shown as an image: the engine gives an SVG
// image a document and a page of its own, with its XML parser, for as long as the window runs.
const [, viewBox, shapes] = /<svg[^>]*\sviewBox="([^"]+)"[^>]*>([\s\S]*)<\/svg>/.exec(mark)!;

// Each copy names its gradients for itself, so no copy paints with another's (a hidden one's
// would not paint at all).
let copies = 0;

function ownNames(prefix: string): string {
  return shapes.replace(/\bid="([\w-]+)"/g, `id="${prefix}-$1"`).replace(/url\(#([\w-]+)\)/g, `url(#${prefix}-$1)`);
}

export const BrandMark = memo(function BrandMark(props: { class: string; label?: string }) {
  const [prefix] = useState(() => `brand-mark-${++copies}`);
  return (
    <svg
      class={props.class}
      viewBox={viewBox}
      role={props.label ? "img" : undefined}
      aria-label={props.label}
      aria-hidden={props.label ? undefined : "true"}
      dangerouslySetInnerHTML={{ __html: ownNames(prefix) }}
    />
  );
});
