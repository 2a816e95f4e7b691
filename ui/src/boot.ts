// The page's first script. The page's own script is fetched and run once the first frame of
// index.html is drawn: running it and the page's first render take longer than a frame, and the
// window would show nothing meanwhile. A window that draws no frames (minimised at start) waits
// no longer than a few frames' time.
const FIRST_FRAME_WAIT_MS = 100;

void new Promise<void>((resolve) => {
  requestAnimationFrame(() => setTimeout(resolve));
  setTimeout(resolve, FIRST_FRAME_WAIT_MS);
}).then(() => import("./main.tsx"));
