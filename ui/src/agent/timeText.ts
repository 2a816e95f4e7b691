// A time the agent service recorded (UNIX seconds) as the page shows it: the time of day alone
// when it is today's, else with its date in front (and its year when that is not this one).
const TIME_OF_DAY: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit", second: "2-digit" };

export function agentTimeText(seconds: number, nowMs: number, locale: string): string {
  const at = new Date(seconds * 1000);
  const now = new Date(nowMs);
  if (at.toDateString() === now.toDateString()) return at.toLocaleTimeString(locale, TIME_OF_DAY);
  const year = at.getFullYear() === now.getFullYear() ? undefined : "numeric";
  return at.toLocaleString(locale, { ...TIME_OF_DAY, year, month: "short", day: "numeric" });
}
