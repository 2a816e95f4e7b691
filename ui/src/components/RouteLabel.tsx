import type { RouteLabelText } from "../i18n/routeName.ts";

// A route's label in one line, in its own writing direction. When the line is too narrow the
// start is cut, never the tail that tells the route apart from the others in its list.
export function RouteLabel({ text, tailFrom }: RouteLabelText) {
  const split = tailFrom > 0 && tailFrom < text.length;
  return (
    <bdi class="route-label" dir="auto">
      <span class="route-label-head">{split ? text.slice(0, tailFrom) : text}</span>
      {split && <span class="route-label-tail">{text.slice(tailFrom)}</span>}
    </bdi>
  );
}
