export interface LanguageInfo {
  code: string;
  label: string;
  short: string;
  htmlLang: string;
  bcp47: string;
}

// Table order is the default order of the language menus.
export const LANGUAGES: readonly LanguageInfo[] = [
  { code: "en", label: "English", short: "EN", htmlLang: "en", bcp47: "en-US" },
  { code: "zh", label: "简体中文", short: "简中", htmlLang: "zh-CN", bcp47: "zh-CN" },
  { code: "zh-tw", label: "繁體中文", short: "繁中", htmlLang: "zh-Hant", bcp47: "zh-TW" },
  { code: "ar", label: "العربية", short: "AR", htmlLang: "ar", bcp47: "ar-AE" },
  { code: "ru", label: "Русский", short: "RU", htmlLang: "ru", bcp47: "ru-RU" },
  { code: "de", label: "Deutsch", short: "DE", htmlLang: "de", bcp47: "de-DE" },
  { code: "fr", label: "Français", short: "FR", htmlLang: "fr", bcp47: "fr-FR" },
  { code: "nl", label: "Nederlands", short: "NL", htmlLang: "nl", bcp47: "nl-NL" },
  { code: "tr", label: "Türkçe", short: "TR", htmlLang: "tr", bcp47: "tr-TR" },
  { code: "ja", label: "日本語", short: "JA", htmlLang: "ja", bcp47: "ja-JP" },
  { code: "ko", label: "한국어", short: "KO", htmlLang: "ko", bcp47: "ko-KR" },
  { code: "es", label: "Español", short: "ES", htmlLang: "es", bcp47: "es-ES" },
  { code: "pt", label: "Português", short: "PT", htmlLang: "pt", bcp47: "pt-BR" },
  { code: "it", label: "Italiano", short: "IT", htmlLang: "it", bcp47: "it-IT" },
  { code: "sv", label: "Svenska", short: "SV", htmlLang: "sv", bcp47: "sv-SE" },
  { code: "no", label: "Norsk", short: "NO", htmlLang: "nb", bcp47: "nb-NO" },
  { code: "da", label: "Dansk", short: "DA", htmlLang: "da", bcp47: "da-DK" },
  { code: "el", label: "Ελληνικά", short: "EL", htmlLang: "el", bcp47: "el-GR" },
  { code: "fa", label: "فارسی", short: "FA", htmlLang: "fa", bcp47: "fa-IR" },
  { code: "az", label: "Azərbaycan", short: "AZ", htmlLang: "az", bcp47: "az-AZ" },
];

export function isSupportedLanguage(code: string): boolean {
  return LANGUAGES.some((row) => row.code === code);
}

// An unknown code resolves to the first row.
export function languageInfo(code: string): LanguageInfo {
  return LANGUAGES.find((row) => row.code === code) ?? LANGUAGES[0];
}

export function isRtl(code: string): boolean {
  return code === "ar" || code === "fa";
}
