#include "shell/core/tray.h"

#include <gtest/gtest.h>

#include "shell/core/testing/shell_test_support.h"

namespace mivra::shell {
namespace {

TEST(TrayLabels, NormalisedCodeSelectsTheRow) {
  struct Case {
    std::string_view lang;
    TrayLabels labels;
  };
  const Case cases[] = {
      {" ZH-CN ", {"打开 MIVRA", "退出 MIVRA"}},        {"zh", {"打开 MIVRA", "退出 MIVRA"}},
      {"ZH-HK", {"打開 MIVRA", "結束 MIVRA"}},          {"zh-tw", {"打開 MIVRA", "結束 MIVRA"}},
      {"zh-sg", {"Open MIVRA", "Quit MIVRA"}},          {"pt-BR", {"Open MIVRA", "Quit MIVRA"}},
      {"pt", {"Abrir o MIVRA", "Sair do MIVRA"}},       {"", {"Open MIVRA", "Quit MIVRA"}},
      {"nb", {"Åpne MIVRA", "Avslutt MIVRA"}},          {"nn", {"Åpne MIVRA", "Avslutt MIVRA"}},
      {"\tNO\n", {"Åpne MIVRA", "Avslutt MIVRA"}},      {"tr", {"MIVRA'i Aç", "MIVRA'den Çık"}},
      {"el", {"Άνοιγμα MIVRA", "Έξοδος από το MIVRA"}}, {"xx", {"Open MIVRA", "Quit MIVRA"}},
      {"english", {"Open MIVRA", "Quit MIVRA"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_labels(c.lang), c.labels) << c.lang;
}

TEST(TrayLabels, ShowItemFirstThenQuit) {
  testing::FakeTray tray;
  set_tray_language(tray, "de");
  EXPECT_EQ(tray.texts, (std::vector<std::pair<std::string, std::string>>{
                            {"show", "MIVRA öffnen"}, {"quit", "MIVRA beenden"}}));
}

}  // namespace
}  // namespace mivra::shell
