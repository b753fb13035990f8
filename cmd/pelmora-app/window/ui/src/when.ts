// Dates and times as the person reads them: to the minute, in the page's language.

import { lang } from "./texts";

export function minuteText(d: Date): string {
  return d.toLocaleString(lang(), { dateStyle: "medium", timeStyle: "short" });
}
