// Test-only host: starts `/bin/sleep 30` from a thread that ends at once (tied to this process's
// life with the argument "tied", else not), prints the sleeper's pid and waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/process.h"

int main(int argc, char** argv) {
  const bool tied = argc > 1 && std::strcmp(argv[1], "tied") == 0;
  pid_t sleeper = -1;
  std::thread([&] {
    mivra::LaunchOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.die_with_parent = tied;
    auto child = mivra::spawn(options);
    if (!child.ok()) return;
    sleeper = child.value().pid();
    // Left running on purpose: only this process's end may stop it.
    new mivra::Child(std::move(child).value());
  }).join();
  std::printf("%d\n", static_cast<int>(sleeper));
  std::fflush(stdout);
  for (;;) ::pause();
}
