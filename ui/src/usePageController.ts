// A page's controller inside the page: made once, reading the latest context through `live`, its
// state followed, and `attach` run when the page mounts (what it answers runs when it unmounts).
import { useEffect, useRef, useState } from "preact/hooks";
import type { PageState } from "./pageState.ts";

export function usePageController<S extends object, C extends PageState<S>, X>(
  context: X,
  create: (live: { readonly current: X }) => C,
  attach: (controller: C) => () => void,
): [S, C] {
  const live = useRef(context);
  live.current = context;
  const [controller] = useState(() => create(live));
  const [state, setState] = useState(controller.state);
  useEffect(() => {
    const unsubscribe = controller.subscribe(setState);
    const detach = attach(controller);
    return () => {
      unsubscribe();
      detach();
    };
  }, []);
  return [state, controller];
}
