export const NOTICE_LIFETIME_MS = 2800;

// Progress notices ("正在…") stay until replaced; everything else clears itself.
export function noticeClearsItself(displayed: string): boolean {
  return displayed !== "" && !displayed.startsWith("正在");
}
