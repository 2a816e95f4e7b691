#include "mcp/tools/route_evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

// Lines as sing-box writes them, with and without its terminal colours.
std::string route_line(std::string_view outbound, std::string_view destination) {
  return "INFO[0012] [3735928559 5ms] " + std::string(outbound) + ": outbound connection to " +
         std::string(destination);
}
std::string coloured_route_line(std::string_view outbound, std::string_view destination) {
  return "\x1b[36mINFO\x1b[0m[0012] [\x1b[38;5;123m3735928559\x1b[0m 5ms] " +
         std::string(outbound) + ": outbound connection to " + std::string(destination);
}
std::string dns_line(std::string_view name) {
  return "INFO[0012] [1234 0ms] dns: exchanged " + std::string(name) + " NOERROR 60";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class RouteEvidenceTest : public ::testing::Test {
 protected:
  void write_log(const std::vector<std::string>& lines) {
    ASSERT_TRUE(write_file(log_path(), joined(lines)).ok());
  }
  std::filesystem::path log_path() const { return dir.path() / "sing-box.log"; }

  testing::TempDir dir;
};

TEST_F(RouteEvidenceTest, FindsTheNewestRouteLineForExactlyThatHost) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // oldest first
    std::string host;
    std::optional<std::string> line;      // the expected `logLine`
    std::optional<std::string> outbound;  // the expected `observedOutbound`
  };
  const std::string direct = route_line("outbound/direct[direct]", "site.test:443");
  const std::string proxied = route_line("outbound/socks[proxy]", "site.test:443");
  const std::string chained = route_line("outbound/vless[chain-exit]", "site.test:80");
  const std::vector<Case> cases = {
      {"direct", {proxied, direct}, "site.test", direct, "direct"},
      {"proxy, newest first", {direct, proxied}, "site.test", proxied, "proxy"},
      {"another proxy tag", {chained}, "site.test", chained, "proxy"},
      {"host in any letter case",
       {route_line("outbound/direct[direct]", "Site.TEST:443")},
       "SITE.test",
       route_line("outbound/direct[direct]", "Site.TEST:443"),
       "direct"},
      {"coloured line",
       {coloured_route_line("outbound/direct[direct]", "site.test:443")},
       "site.test",
       direct,
       "direct"},
      {"a longer name that ends in the host",
       {route_line("outbound/direct[direct]", "mysite.test:443")},
       "site.test",
       std::nullopt,
       std::nullopt},
      {"a longer name that begins with the host",
       {route_line("outbound/direct[direct]", "site.test.evil.test:443")},
       "site.test",
       std::nullopt,
       std::nullopt},
      {"the host only elsewhere in the line",
       {"INFO[0012] [1 5ms] outbound/direct[direct]: outbound connection to a.test:443 "
        "(site.test:443)"},
       "site.test",
       std::nullopt,
       std::nullopt},
      {"a connection line that is not an outbound's",
       {"INFO[0012] [1 5ms] inbound/mixed[mixed-in]: outbound connection to site.test:443"},
       "site.test",
       std::nullopt,
       std::nullopt},
      {"IPv6 address, bare",
       {route_line("outbound/direct[direct]", "[2606:4700::1]:443")},
       "2606:4700::1",
       route_line("outbound/direct[direct]", "[2606:4700::1]:443"),
       "direct"},
      {"IPv6 address, bracketed",
       {route_line("outbound/socks[proxy]", "[2606:4700::1]:443")},
       "[2606:4700::1]",
       route_line("outbound/socks[proxy]", "[2606:4700::1]:443"),
       "proxy"},
      {"IPv4 address prefix",
       {route_line("outbound/direct[direct]", "1.2.3.45:443")},
       "1.2.3.4",
       std::nullopt,
       std::nullopt},
      {"DNS line only", {dns_line("site.test")}, "site.test", dns_line("site.test"), std::nullopt},
      {"a route line wins over a newer DNS line",
       {proxied, dns_line("site.test")},
       "site.test",
       proxied,
       "proxy"},
      {"a DNS line for a longer name",
       {dns_line("site.test.evil.test")},
       "site.test",
       std::nullopt,
       std::nullopt},
      {"carriage returns", {direct + "\r"}, "site.test", direct, "direct"},
      {"nothing for the host",
       {route_line("outbound/direct[direct]", "other.test:443")},
       "site.test",
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_log(c.lines);
    const auto found = find_recent_singbox_route_evidence(log_path(), c.host, 0);
    ASSERT_EQ(found.has_value(), c.line.has_value());
    if (!found) continue;
    EXPECT_EQ(found->log_line, *c.line);
    EXPECT_EQ(found->observed_outbound, c.outbound);
  }
}

TEST_F(RouteEvidenceTest, ReadsOnlyWhatWasWrittenAfterTheOffset) {
  write_log({route_line("outbound/direct[direct]", "site.test:443")});
  const std::uint64_t mark = core_log_offset(log_path());
  EXPECT_GT(mark, 0u);
  EXPECT_FALSE(find_recent_singbox_route_evidence(log_path(), "site.test", mark));

  const std::string later = route_line("outbound/socks[proxy]", "other.test:443");
  write_log({route_line("outbound/direct[direct]", "site.test:443"), later, dns_line("site.test")});
  const auto found = find_recent_singbox_route_evidence(log_path(), "site.test", mark);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->log_line, dns_line("site.test"));
  EXPECT_EQ(found->observed_outbound, std::nullopt);
}

TEST_F(RouteEvidenceTest, ALogStartedAfreshIsReadFromItsBeginning) {
  write_log(std::vector<std::string>(20, route_line("outbound/socks[proxy]", "a.test:443")));
  const std::uint64_t mark = core_log_offset(log_path());
  write_log({route_line("outbound/direct[direct]", "site.test:443")});
  const auto found = find_recent_singbox_route_evidence(log_path(), "site.test", mark);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->observed_outbound, "direct");
}

TEST_F(RouteEvidenceTest, LooksAtTheNewest160LinesOnly) {
  std::vector<std::string> lines = {route_line("outbound/direct[direct]", "site.test:443")};
  lines.insert(lines.end(), kRouteEvidenceMaxLines - 1,
               route_line("outbound/socks[proxy]", "a.test:443"));
  write_log(lines);
  EXPECT_TRUE(find_recent_singbox_route_evidence(log_path(), "site.test", 0));
  lines.push_back(route_line("outbound/socks[proxy]", "a.test:443"));
  write_log(lines);
  EXPECT_FALSE(find_recent_singbox_route_evidence(log_path(), "site.test", 0));
}

TEST_F(RouteEvidenceTest, ReadsABoundedTailOfAHugeLog) {
  // A line cut by the byte window is not taken for a whole one: its route part would beat the DNS
  // line.
  const std::string newest = dns_line("site.test");
  std::string filler(kRouteEvidenceMaxBytes, 'x');
  filler += "outbound/direct[direct]: outbound connection to site.test:443\n";
  ASSERT_TRUE(write_file(log_path(), std::string(3 * kRouteEvidenceMaxBytes, 'y') + "\n" + filler +
                                         newest + "\n")
                  .ok());
  const auto found = find_recent_singbox_route_evidence(log_path(), "site.test", 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->log_line, newest);
}

TEST_F(RouteEvidenceTest, AMissingLogGivesNothing) {
  EXPECT_EQ(core_log_offset(log_path()), 0u);
  EXPECT_FALSE(find_recent_singbox_route_evidence(log_path(), "site.test", 0));
}

TEST(RouteEvidenceJson, CarriesTheLineAndTheOutboundOrNull) {
  EXPECT_EQ(to_compact(RouteEvidence{"l", "direct"}.to_json()),
            R"({"logLine":"l","observedOutbound":"direct"})");
  EXPECT_EQ(to_compact(RouteEvidence{"l", std::nullopt}.to_json()),
            R"({"logLine":"l","observedOutbound":null})");
}

}  // namespace
}  // namespace mivra
