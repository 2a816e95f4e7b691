import { useCallback, useRef, useState } from "preact/hooks";
import { loadLanguage } from "./data.ts";
import { initialLanguage } from "./detect.ts";

// The page's language and the way to choose another. A chosen language takes over once its
// texts are loaded, so the page never shows it half translated; of choices made while one is
// still loading, the last wins. The first language is loaded before the page is drawn.
export function useLanguage(): [string, (code: string) => void] {
  const [language, setLanguage] = useState(initialLanguage);
  const latestChoice = useRef(language);
  const chooseLanguage = useCallback((code: string) => {
    latestChoice.current = code;
    void loadLanguage(code).then(() => {
      if (latestChoice.current === code) setLanguage(code);
    });
  }, []);
  return [language, chooseLanguage];
}
