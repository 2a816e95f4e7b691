#include "shell/core/tray.h"

#include <string>

#include "base/text.h"

namespace mivra::shell {
namespace {

struct TrayRow {
  std::string_view code;
  TrayLabels labels;
};

constexpr TrayLabels kEnglish{"Open MIVRA", "Quit MIVRA"};
constexpr TrayLabels kSimplifiedChinese{"打开 MIVRA", "退出 MIVRA"};
constexpr TrayLabels kTraditionalChinese{"打開 MIVRA", "結束 MIVRA"};
constexpr TrayLabels kNorwegian{"Åpne MIVRA", "Avslutt MIVRA"};

constexpr TrayRow kRows[] = {
    {"zh", kSimplifiedChinese},
    {"zh-cn", kSimplifiedChinese},
    {"zh-tw", kTraditionalChinese},
    {"zh-hk", kTraditionalChinese},
    {"ru", {"Открыть MIVRA", "Выйти из MIVRA"}},
    {"ja", {"MIVRA を開く", "MIVRA を終了"}},
    {"ko", {"MIVRA 열기", "MIVRA 종료"}},
    {"es", {"Abrir MIVRA", "Salir de MIVRA"}},
    {"fr", {"Ouvrir MIVRA", "Quitter MIVRA"}},
    {"de", {"MIVRA öffnen", "MIVRA beenden"}},
    {"pt", {"Abrir o MIVRA", "Sair do MIVRA"}},
    {"it", {"Apri MIVRA", "Esci da MIVRA"}},
    {"tr", {"MIVRA'i Aç", "MIVRA'den Çık"}},
    {"ar", {"فتح MIVRA", "إنهاء MIVRA"}},
    {"nl", {"MIVRA openen", "MIVRA afsluiten"}},
    {"sv", {"Öppna MIVRA", "Avsluta MIVRA"}},
    {"no", kNorwegian},
    {"nb", kNorwegian},
    {"nn", kNorwegian},
    {"da", {"Åbn MIVRA", "Afslut MIVRA"}},
    {"el", {"Άνοιγμα MIVRA", "Έξοδος από το MIVRA"}},
    {"fa", {"باز کردن MIVRA", "خروج از MIVRA"}},
    {"az", {"MIVRA-i aç", "MIVRA-dən çıx"}},
};

}  // namespace

TrayLabels tray_labels(std::string_view lang) {
  const std::string code = ascii_lower(trim_white_space(lang));
  for (const TrayRow& row : kRows) {
    if (row.code == code) return row.labels;
  }
  return kEnglish;
}

void set_tray_language(TrayMenu& tray, std::string_view lang) {
  const TrayLabels labels = tray_labels(lang);
  tray.set_item_text(kTrayShowItem, labels.open);
  tray.set_item_text(kTrayQuitItem, labels.quit);
}

}  // namespace mivra::shell
