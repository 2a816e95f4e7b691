// Translation data: one JSON file per language other than Chinese (English
// carries only its place words, since English texts are written at each use).
import ar from "./lang/ar.json";
import az from "./lang/az.json";
import da from "./lang/da.json";
import de from "./lang/de.json";
import el from "./lang/el.json";
import en from "./lang/en.json";
import es from "./lang/es.json";
import fa from "./lang/fa.json";
import fr from "./lang/fr.json";
import it from "./lang/it.json";
import ja from "./lang/ja.json";
import ko from "./lang/ko.json";
import nl from "./lang/nl.json";
import no from "./lang/no.json";
import pt from "./lang/pt.json";
import ru from "./lang/ru.json";
import sv from "./lang/sv.json";
import tr from "./lang/tr.json";
import zhTw from "./lang/zh-tw.json";
import perString from "./per-string.json";

// A template, or one template per plural form ("one", "few", "other", …) of Intl.PluralRules.
export type PatternTemplate = string | Record<string, string>;

export interface LanguageData {
  // exact Chinese text -> translation
  dictionary?: Record<string, string>;
  // pattern id (see patterns.ts) -> template with $1, $2 ... for the captures
  patterns?: Record<string, PatternTemplate>;
  // ordered (regular expression, replacement) pairs over Chinese place and route words
  places?: [string, string][];
}

export interface TranslationData {
  languages: Record<string, LanguageData>;
  // exact Chinese text -> language code -> translation
  perString: Record<string, Record<string, string>>;
}

export const BUNDLED_DATA: TranslationData = {
  languages: {
    ar, az, da, de, el, en, es, fa, fr, it, ja, ko, nl, no, pt, ru, sv, tr, "zh-tw": zhTw,
  } as unknown as Record<string, LanguageData>,
  perString: perString as Record<string, Record<string, string>>,
};
