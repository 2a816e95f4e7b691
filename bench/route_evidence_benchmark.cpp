// The core-log search after a probe: its cost must not grow with the log. A log of 16 KiB, 16 MiB
// and 128 MiB of coloured connection lines, searched for a host logged once just before the end,
// from the offset taken before that line and from the beginning (0, read from the end only).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "mcp/tools/route_evidence.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

std::string coloured_line(std::uint64_t n, std::string_view outbound, std::string_view host) {
  return "\x1b[36mINFO\x1b[0m[" + std::to_string(1000 + n % 9000) + "] [\x1b[38;5;123m" +
         std::to_string(3000000000u + n) + "\x1b[0m 5ms] " + std::string(outbound) +
         ": outbound connection to " + std::string(host) + ":443\n";
}

void BM_RouteEvidenceSearch(benchmark::State& state) {
  const auto log_bytes = static_cast<std::uint64_t>(state.range(0));
  const bool from_offset = state.range(1) != 0;
  testing::TempDir tmp;
  const std::filesystem::path log = tmp.path() / "sing-box.log";
  std::FILE* out = std::fopen(log.c_str(), "w");
  std::uint64_t written = 0;
  for (std::uint64_t n = 0; written < log_bytes; ++n) {
    const std::string line =
        coloured_line(n, "outbound/socks[proxy]", "host" + std::to_string(n % 997) + ".test");
    written += std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fflush(out);
  const std::uint64_t mark = core_log_offset(log);
  std::string tail = coloured_line(1, "outbound/direct[direct]", "target.test");
  for (int n = 0; n < 40; ++n) tail += coloured_line(n, "outbound/socks[proxy]", "other.test");
  std::fwrite(tail.data(), 1, tail.size(), out);
  std::fclose(out);

  for (auto _ : state) {
    auto found = find_recent_singbox_route_evidence(log, "target.test", from_offset ? mark : 0);
    if (!found || found->observed_outbound != "direct") state.SkipWithError("no evidence found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RouteEvidenceSearch)
    ->ArgsProduct({{16 << 10, 16 << 20, 128 << 20}, {1, 0}})
    ->ArgNames({"log_bytes", "from_offset"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivra
