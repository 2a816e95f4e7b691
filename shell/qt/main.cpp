// The desktop program: the real endpoints, resolver and system tools are picked here alone.
#include "shell/core/real_settings.h"
#include "shell/qt/app.h"

int main(int argc, char** argv) {
  return mivra::shell::qt::run(argc, argv, {.settings = mivra::shell::real_shell_settings()});
}
