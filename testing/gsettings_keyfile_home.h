#pragma once
// Points gsettings at its keyfile backend inside a fresh temporary home for one test, so the
// desktop settings of the machine running the tests are never read or changed. Tests run one
// per process under ctest, so changing this process's environment is safe.

#include <cstdlib>
#include <filesystem>
#include <string>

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

 private:
  TempDir home_;
};

}  // namespace mivra::testing
