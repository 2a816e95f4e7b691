// The desktop program with test seams, for the window tests only: its own data and resource
// folders, the engine's outside endpoints on loopback, and the web engine's debugging port on
// 127.0.0.1.
//   mivra_test_shell --data-dir D --resource-dir R --devtools-port P [--check-url URL]...
//                    [--latency-url URL]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell/qt/app.h"

int main(int argc, char** argv) {
  mivra::shell::qt::ShellOptions options;
  options.settings.engine.connectivity_check_urls.clear();
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--data-dir") options.data_dir = value;
    else if (flag == "--resource-dir") options.resource_dir = value;
    else if (flag == "--devtools-port") options.devtools_port = std::uint16_t(std::atoi(value));
    else if (flag == "--check-url") options.settings.engine.connectivity_check_urls.emplace_back(value);
    else if (flag == "--latency-url")
      options.settings.engine.latency_http_url = options.settings.engine.latency_https_url = value;
    else break;
  }
  if (i < argc || !options.data_dir || !options.resource_dir || !options.devtools_port) {
    std::fprintf(stderr,
                 "usage: %s --data-dir D --resource-dir R --devtools-port P [--check-url URL]... "
                 "[--latency-url URL]\n",
                 argv[0]);
    return 2;
  }
  return mivra::shell::qt::run(1, argv, options);
}
