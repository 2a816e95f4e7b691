#pragma once
// Points gsettings at its keyfile backend inside a fresh temporary home for one test, so the
// desktop settings of the machine running the tests are never read or changed. Tests run one
// per process under ctest, so changing this process's environment is safe.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace mivra::testing {

class GsettingsKeyfileHome {
 public:
  GsettingsKeyfileHome() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }

  // The keyfile gsettings writes.
  std::filesystem::path keyfile() const {
    return home_.path() / "config" / "glib-2.0" / "settings" / "keyfile";
  }

  // The keyfile's lines that hold settings: every line except blank ones and the headers of
  // groups left without a key. gsettings' keyfile backend keeps a group's header, and the blank
  // line around it, after its last key was reset; gsettings has no way to remove them, and they
  // set nothing. Every other byte is kept, in order.
  std::string settings_text() const {
    std::ifstream in(keyfile(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      if (!lines.empty() && lines.back().starts_with('[') && line.starts_with('['))
        lines.pop_back();
      lines.push_back(line);
    }
    if (!lines.empty() && lines.back().starts_with('[')) lines.pop_back();
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

 private:
  TempDir home_;
};

}  // namespace mivra::testing
