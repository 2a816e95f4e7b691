// Every file the program keeps, under a full disk and under SIGKILL at any moment of a write.
//
// The full-disk table runs each writer on a small tmpfs of its own, mounted in this process's own
// mount namespace (entered in `main`, before any thread starts, so nothing outside the test sees
// the mount). The kill loop kills a child in the middle of bursts of writes and starts afresh on
// the same folder, the way the next run of the program would.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adblock/adblock_store.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "engine/system_proxy.h"
#include "engine/testing/engine_test_support.h"
#include "engine/tun_helper_install.h"
#include "engine/tunnel_mode.h"
#include "engine/testing/tunnel_mode_test_support.h"
#include "mcp/tools/agent_commands.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/service/host_env.h"
#include "mcp/tools/routing_commands.h"
#include "mcp/tools/routing_preview.h"
#include "mcp/tools/tool_executor.h"
#include "mcp/service/runtime.h"
#include "profile/rules.h"
#include "profile/tunnel_mode_preference.h"
#include "profile/vault.h"
#include "shell/core/lifecycle.h"
#include "mcp/service/testing/test_agent.h"
#include "testing/fake_app_context.h"
#include "testing/loopback_http_server.h"
#include "testing/refusing_lookup.h"
#include "testing/scripted_command_runner.h"
#include "testing/temp_dir.h"
#include "testing/root_tests.h"

namespace mivra::shell {
namespace {

using testing::FakeAppContext;
using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using testing::ScriptedCommandRunner;
using testing::ScriptedResponse;
using testing::TempDir;

Status private_mounts = Error{"not entered"};

Status enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return Error{"unshare(CLONE_NEWNS): " + last_os_error_text()};
  // Mounts made here must not travel back to the host's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Error{"mount --make-rprivate /: " + last_os_error_text()};
  }
  return {};
}

Status status_of(const Result<Json>& result) {
  if (!result.ok()) return Error{result.error()};
  return {};
}

std::string text_or_missing(const fs::path& path) {
  Result<std::string> text = read_file(path);
  return text.ok() ? text.value() : "<missing>";
}

// The names of the files left in `dir` and its folders, for the leftover check.
std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

// A hosts list of `count` names under `tag`.
std::string hosts_list(int count, std::string_view tag) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "0.0.0.0 h" + std::to_string(i) + "." + std::string(tag) + ".test\n";
  }
  return text;
}

std::string route_list() {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  }
  return text;
}

// A fixed answer per path, 404 for anything else.
class FileServer {
 public:
  explicit FileServer(std::map<std::string, std::string> files)
      : files_(std::move(files)), server_([this](const ReceivedRequest& request) {
          const auto found = files_.find(request.target);
          return found == files_.end() ? ScriptedResponse::text(404, "missing")
                                       : ScriptedResponse::text(200, found->second);
        }) {}
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  std::map<std::string, std::string> files_;
  LoopbackHttpServer server_;
};

// What the program's writers need around them, on one data folder: an application handle, the
// agent service's host, the stand-in tools for the system proxy, and loopback servers for the
// block list and the rule sets.
struct World {
  explicit World(fs::path dir) : data(std::move(dir)) {}

  fs::path data;
  TempDir resources;
  FakeAppContext app{data, resources.path()};
  HostEnv env{nullptr, data, std::make_shared<DesktopStateInner>()};
  ScriptedCommandRunner networksetup{[](const CommandRequest& request) -> Result<CommandOutput> {
    const std::string& verb = request.args.front();
    if (verb == "-listallnetworkservices") {
      return ScriptedCommandRunner::exited(0,
                                           "An asterisk (*) denotes a disabled service.\nWi-Fi\n");
    }
    if (verb == "-getwebproxy" || verb == "-getsecurewebproxy" ||
        verb == "-getsocksfirewallproxy") {
      return ScriptedCommandRunner::exited(0,
                                           "Enabled: Yes\nServer: corp-proxy.test\nPort: 3128\n");
    }
    return ScriptedCommandRunner::exited(0);
  }};
  // The helper and every other tool it would run: no answer, so nothing runs.
  ScriptedCommandRunner no_tools;
  const VaultKeySource vault_keys{KeychainAccess{}};
  const EngineSettings engine{networksetup, TunHelperSite{data / "no-helper", no_tools}};
  const AgentEndpoints agent_endpoints{testing::refusing_lookup};
  FileServer hosts{{{"/hosts.txt", hosts_list(150, "fresh")}}};
  FileServer rule_sets{
      {{"/geosite-cn.srs", std::string(4096, 'g')}, {"/chnroutes.txt", route_list()}}};

  adblock::AdblockUpdaterSettings hosts_source() const {
    adblock::AdblockUpdaterSettings settings;
    settings.raw_url = hosts.url("/hosts.txt");
    settings.cdn_url = hosts.url("/hosts.txt");
    return settings;
  }
  RuleUpdaterSettings rule_sources() const {
    RuleUpdaterSettings settings;
    settings.geosite_primary_url = rule_sets.url("/geosite-cn.srs");
    settings.geosite_mirror_url = rule_sets.url("/geosite-cn.srs");
    settings.chnroutes_primary_url = rule_sets.url("/chnroutes.txt");
    settings.chnroutes_mirror_url = rule_sets.url("/chnroutes.txt");
    return settings;
  }
  // The agent service's records as a fresh start reads them from disk.
  std::shared_ptr<McpRuntime> reloaded_runtime() const { return McpRuntime::create(data); }
  // How many times the system proxy was pointed at the client.
  std::size_t proxy_settings_made() const {
    std::size_t made = 0;
    for (const CommandRequest& call : networksetup.calls())
      made += call.args.front() == "-setwebproxy";
    return made;
  }
};

std::vector<std::string> agent_names(const McpSettings& settings) {
  std::vector<std::string> names;
  for (const McpAgent& agent : settings.agents) names.push_back(agent.name);
  return names;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part + ";";
  return out;
}

Status create_agent(World& world, const std::string& name) {
  return status_of(create_mcp_agent(world.env, name, "cursor", {"read"}, AgentPermissions{}));
}

Status preview_rule(World& world, const std::string& domain) {
  const Json rules =
      Json::array({Json{{"ruleType", "domain"}, {"value", domain}, {"outbound", "direct"}}});
  return status_of(
      preview_custom_routing(world.env, world.engine.tun_helper, "add", rules, std::nullopt));
}

// An agent that may change routing but must ask the user to disconnect or to route directly.
const McpAgent& asking_agent() {
  static const McpAgent agent = [] {
    McpAgent made;
    made.id = "agent_asking";
    made.name = "asking";
    made.client_type = "cursor";
    made.scopes = {"read", "modify"};
    return made;
  }();
  return agent;
}

Result<Json> agent_call(World& world, const std::string& tool, const Json& arguments) {
  return execute_mcp_tool(world.env, testing::registered(*world.env.runtime(), asking_agent()),
                          tool, arguments, world.engine, world.agent_endpoints);
}

void switch_service_on(World& world) {
  world.env.runtime()->settings.with([](McpSettings& settings) { settings.enabled = true; });
}

Status ask_to_disconnect(World& world) {
  switch_service_on(world);
  return status_of(agent_call(world, "disconnect_vpn", Json::object()));
}

// The agent's preview of a direct route, which asks the user.
Status preview_asking(World& world, const std::string& domain) {
  switch_service_on(world);
  const Json rules =
      Json::array({Json{{"ruleType", "domain"}, {"value", domain}, {"outbound", "direct"}}});
  return status_of(agent_call(world, "preview_routing_rules", Json{{"rules", rules}}));
}

// The newest request in the user's list.
PendingConfirmation newest_request(World& world) {
  return world.env.runtime()->settings.get().pending_confirmations.at(0);
}

// What the page shows of the agent service, and the plans behind it: agents, requests, the
// audit log, the rules and the plans with the user's mark.
std::string agent_service_view(const McpSettings& settings, const RoutingPolicyState& policy) {
  std::string view = "agents";
  for (const McpAgent& agent : settings.agents)
    view += " " + agent.name + (agent.revoked_at ? "(revoked)" : "");
  view += "; requests";
  for (const PendingConfirmation& request : settings.pending_confirmations)
    view += " " + request.confirmation_id + "=" + request.status;
  view += "; audit";
  for (const AuditLogEntry& entry : settings.audit_log)
    view += " " + entry.tool + "=" + entry.status;
  view += "; rules " + std::to_string(policy.custom_rules.size()) + "; plans";
  for (const auto& [id, plan] : policy.pending_plans)
    view += " " + id + (plan.user_approved ? "(approved)" : "");
  return view;
}

// The view in memory and after a fresh start on the same folder.
std::string agent_service_state(World& world) {
  const std::shared_ptr<McpRuntime> reloaded = world.reloaded_runtime();
  return "memory: " +
         agent_service_view(world.env.runtime()->settings.get(),
                            world.env.runtime()->policy.get()) +
         "\ndisk: " + agent_service_view(reloaded->settings.get(), reloaded->policy.get());
}

Status set_mode(World& world, std::string_view mode, const TunHelperSite& site) {
  OperationLock lock;
  auto set = set_tunnel_mode(
      world.app, mode, lock, [] { return std::nullopt; }, site);
  if (!set.ok()) return Error{set.error()};
  return {};
}

// One writer of a persistent file: `seed` leaves the old state (nothing when absent), `write`
// tries to replace it, `state` is what the program reads back.
struct PersistentWriter {
  std::string name;
  std::vector<fs::path> files;  // inside the data folder
  std::function<Status(World&)> seed;
  std::function<Status(World&)> write;
  std::function<std::string(World&)> state;
};

void PrintTo(const PersistentWriter& writer, std::ostream* out) { *out << writer.name; }

std::vector<PersistentWriter> persistent_writers() {
  return {
      {"agent settings",
       {kMcpSettingsFileName},
       [](World& w) { return create_agent(w, "first"); },
       [](World& w) { return create_agent(w, "second"); },
       [](World& w) {
         return "memory " + joined(agent_names(w.env.runtime()->settings.get())) + " disk " +
                joined(agent_names(w.reloaded_runtime()->settings.get()));
       }},
      {"routing policy",
       {kPolicyFileName},
       [](World& w) { return preview_rule(w, "first.example.com"); },
       [](World& w) { return preview_rule(w, "second.example.com"); },
       [](World& w) {
         return "memory " + std::to_string(w.env.runtime()->policy.get().pending_plans.size()) +
                " disk " + std::to_string(w.reloaded_runtime()->policy.get().pending_plans.size());
       }},
      {"ad-block settings",
       {adblock::kSettingsFile},
       [](World& w) {
         return status_of(adblock::set_adblock_settings(w.data, true, {"first.example"}));
       },
       [](World& w) {
         return status_of(adblock::set_adblock_settings(w.data, false, {"second.example"}));
       },
       [](World& w) { return to_compact(adblock::get_adblock_settings(w.data).value()); }},
      {"ad-block list",
       {adblock::kHostsFile},
       [](World& w) {
         return write_file_atomic(w.data / adblock::kHostsFile, hosts_list(120, "old"));
       },
       [](World& w) { return status_of(adblock::update_adblock_rules(w.data, w.hosts_source())); },
       [](World& w) {
         return std::to_string(adblock::adblock_hosts(w.data)->size()) + " " +
                text_or_missing(w.data / adblock::kHostsPreviousFile);
       }},
      {"tunnel mode",
       {kTunnelModeFileName},
       [](World& w) {
         return write_file_atomic(w.data / kTunnelModeFileName, R"({"mode":"tun"})");
       },
       [](World& w) { return set_mode(w, "proxy", w.engine.tun_helper); },
       [](World& w) {
         return std::string(tunnel_mode_name(read_preferred_tunnel_mode_from_dir(w.data)));
       }},
      {"rules manifest",
       {kRulesManifestFile},
       [](World& w) { return status_of(update_rule_sets(&w.app, w.data, true, w.rule_sources())); },
       [](World& w) { return status_of(update_rule_sets(&w.app, w.data, true, w.rule_sources())); },
       [](World& w) { return to_compact(get_rule_status(w.data).value()); }},
      {"system proxy backup",
       {kProxyBackupFileName},
       nullptr,
       [](World& w) { return SystemProxyPreparation(w.app, 20000, w.networksetup).apply(); },
       [](World& w) { return "proxy set " + std::to_string(w.proxy_settings_made()) + " times"; }},
      {"session",
       {"session.bin"},
       [](World& w) {
         return encrypted_write(w.data / "session.bin", "first-token", w.vault_keys);
       },
       [](World& w) {
         return encrypted_write(w.data / "session.bin", "second-token", w.vault_keys);
       },
       [](World& w) { return read_session_from_dir(w.data, w.vault_keys).value_or("<none>"); }},
      {"agent's request to the user",
       {kMcpSettingsFileName},
       ask_to_disconnect,
       ask_to_disconnect,
       agent_service_state},
      {"agent's plan with its request to the user",
       {kMcpSettingsFileName, kPolicyFileName},
       [](World& w) { return preview_asking(w, "first.example.com"); },
       [](World& w) { return preview_asking(w, "second.example.com"); },
       agent_service_state},
      {"user's answer with the plan's mark",
       {kMcpSettingsFileName, kPolicyFileName},
       [](World& w) { return preview_asking(w, "first.example.com"); },
       [](World& w) {
         return status_of(
             resolve_mcp_confirmation(w.env, newest_request(w).confirmation_id, true, w.engine));
       },
       agent_service_state},
      {"page's apply settling the agent's request",
       {kMcpSettingsFileName, kPolicyFileName},
       [](World& w) { return preview_asking(w, "first.example.com"); },
       [](World& w) {
         return status_of(
             apply_custom_routing(w.env, *newest_request(w).plan_id, w.engine, w.agent_endpoints));
       },
       agent_service_state},
      {"agent revocation with its audit entry",
       {kMcpSettingsFileName},
       [](World& w) { return create_agent(w, "first"); },
       [](World& w) {
         return status_of(revoke_mcp_agent(w.env, w.env.runtime()->settings.get().agents.at(0).id));
       },
       agent_service_state},
  };
}

// A tmpfs of `bytes` over `dir`, seen only in this test's mount namespace.
Status mount_small_tmpfs(const fs::path& dir, std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return Error{"mount tmpfs: " + last_os_error_text()};
  }
  return {};
}

// Takes every free byte of the file system holding `dir`, as a full disk does.
void fill_up(const fs::path& dir) {
  const std::string chunk(4096, 'f');
  for (int i = 0;; ++i) {
    // Several fillers, so the last partial page of each is used too.
    Status written = write_file(dir / ("filler-" + std::to_string(i)), chunk);
    if (!written.ok()) break;
  }
  for (int i = 0; write_file(dir / ("filler-byte-" + std::to_string(i)), "f").ok(); ++i) {
  }
}

// Gives back what `fill_up` took.
void make_room(const fs::path& dir) {
  for (const std::string& name : file_names(dir)) {
    if (name.starts_with("filler-")) remove_file_quietly(dir / name);
  }
}

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_mounts.ok())
      SKIP_OR_FAIL_ROOT_TEST("no mount namespace of its own: " + private_mounts.error());
    ASSERT_TRUE(mount_small_tmpfs(mount_.path(), 1 << 20).ok());
  }
  void TearDown() override { (void)::umount2(mount_.path().c_str(), MNT_DETACH); }

  TempDir mount_;
};

class FullDisk : public SmallDisk, public ::testing::WithParamInterface<PersistentWriter> {};

// On a full disk the call answers the OS error, the old file keeps every byte, no temporary file
// is left, and what the program reads back, in memory and after a fresh start, is the old state.
TEST_P(FullDisk, AFailedWriteChangesNothing) {
  const PersistentWriter& writer = GetParam();
  const fs::path data = mount_.path() / "data";
  ASSERT_TRUE(make_private_dir(data).ok());
  World world(data);
  if (writer.seed) {
    ASSERT_TRUE(writer.seed(world).ok());
  }
  std::vector<std::string> old_bytes;
  for (const fs::path& file : writer.files) old_bytes.push_back(text_or_missing(data / file));
  const std::string old_state = writer.state(world);
  const std::set<std::string> old_files = file_names(data);

  fill_up(mount_.path());
  const Status written = writer.write(world);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("No space left on device (os error 28)"), std::string::npos)
      << written.error();

  for (std::size_t i = 0; i < writer.files.size(); ++i) {
    EXPECT_EQ(text_or_missing(data / writer.files[i]), old_bytes[i]) << writer.files[i];
  }
  EXPECT_EQ(file_names(data), old_files);  // no "*.tmp", no ".download"
  EXPECT_EQ(writer.state(world), old_state);
}

INSTANTIATE_TEST_SUITE_P(EveryPersistentFile, FullDisk, ::testing::ValuesIn(persistent_writers()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// The audit entry of a change already made (a connect, an apply) is never taken back: on a full
// disk it stays in the log the user sees and reaches the file once there is room. A read answers
// though its own entry cannot be written.
TEST_F(SmallDisk, AnAuditEntryThatCannotBeSavedWaitsForRoom) {
  const fs::path data = mount_.path() / "data";
  ASSERT_TRUE(make_private_dir(data).ok());
  World world(data);
  ASSERT_TRUE(create_agent(world, "first").ok());
  switch_service_on(world);
  McpRuntime& runtime = *world.env.runtime();
  const std::string old_bytes = text_or_missing(data / kMcpSettingsFileName);

  fill_up(mount_.path());
  runtime.append_audit("user", "connect_vpn", "ok", "已连接", std::nullopt);
  EXPECT_TRUE(status_of(agent_call(world, "get_capabilities", Json::object())).ok());
  runtime.save_waiting_settings();
  EXPECT_EQ(text_or_missing(data / kMcpSettingsFileName), old_bytes);
  EXPECT_EQ(runtime.settings.get().audit_log.at(0).tool, "get_capabilities");
  EXPECT_EQ(runtime.settings.get().audit_log.at(1).tool, "connect_vpn");

  make_room(mount_.path());
  runtime.save_waiting_settings();
  const std::vector<AuditLogEntry> saved = world.reloaded_runtime()->settings.get().audit_log;
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[1].tool, "connect_vpn");
  EXPECT_EQ(saved[2].tool, "create_mcp_agent");
}

// --- A restore that cannot be saved ------------------------------------------------------

// The sing-box stand-in behind a script that fills the disk at the worst moment: after the apply
// saved its rules and before the restore saves the old ones. A configuration naming
// `kFilledAtCheck` is refused by its check, one naming `kFilledAtRun` passes the checks and dies
// when it runs. Either first keeps a copy of the policy file as the apply saved it, and takes the
// room of the configuration file it was given and of the system proxy backup the start prepared,
// which the program removes afterwards.
constexpr std::string_view kFilledAtCheck = "filled-at-check.test";
constexpr std::string_view kFilledAtRun = "filled-at-run.test";
constexpr std::string_view kFullDiskText = "No space left on device (os error 28)";

std::string disk_filling_core(const fs::path& data, const fs::path& filler,
                              const fs::path& applied_copy) {
  const auto quoted = [](const auto& text) { return "'" + std::string(text) + "'"; };
  return "#!/bin/sh\n"
         "fill() {\n"
         "  cp " +
         quoted((data / kPolicyFileName).string()) + " " + quoted(applied_copy.string()) +
         "\n"
         "  rm -f \"$3\" " +
         quoted((data / kProxyBackupFileName).string()) +
         "\n"
         "  cat /dev/zero > " +
         quoted(filler.string()) +
         " 2>/dev/null\n"
         "  echo \"$1: the disk filled up\" >&2\n"
         "  exit 1\n"
         "}\n"
         "if [ \"$1\" = check ] && grep -q " +
         quoted(kFilledAtCheck) +
         " \"$3\" 2>/dev/null; then\n"
         "  fill \"$@\"\n"
         "fi\n"
         "if [ \"$1\" = run ] && grep -q " +
         quoted(kFilledAtRun) +
         " \"$3\" 2>/dev/null; then\n"
         "  fill \"$@\"\n"
         "fi\n"
         "exec " +
         quoted(testing::fake_sing_box_path()) + " \"$@\"\n";
}

std::vector<std::string> rule_values(const RoutingPolicyState& policy) {
  std::vector<std::string> values;
  for (const CustomRouteRule& rule : policy.custom_rules) values.push_back(rule.value);
  return values;
}

// Who applies the plan that adds a proxy route for a domain: the page, or an agent allowed to.
enum class Applier { kPage, kAgent };

struct UnsavedRestoreCase {
  std::string name;
  Applier applier;
  bool connected;
  std::string_view domain;  // where the disk fills
  // The answer, with "{failure}" where the verification's failure stands; `snapshot` and
  // `version` are the applied policy's safety snapshot and version.
  std::function<std::string(const std::string& snapshot, std::uint64_t version)> answer;
  bool core_from_before_runs;  // else no core runs
};

void PrintTo(const UnsavedRestoreCase& row, std::ostream* out) { *out << row.name; }

std::function<std::string(const std::string&, std::uint64_t)> page_answer(std::string tunnel) {
  return [tunnel](const std::string&, std::uint64_t) {
    return "应用失败，且未能保存恢复的上一份安全配置（" + std::string(kFullDiskText) +
           "）；已保存的仍是本次应用的规则，" + tunnel + "：{failure}";
  };
}

std::function<std::string(const std::string&, std::uint64_t)> agent_answer(std::string tunnel) {
  return [tunnel](const std::string& snapshot, std::uint64_t version) {
    return "AUTO_ROLLBACK_NOT_SAVED: "
           "应用分流方案时验证未通过（原因：{failure}）。恢复上一份安全配置快照 '" +
           snapshot + "' 时保存失败（" + std::string(kFullDiskText) +
           "），已保存的仍是本次应用的规则（当前策略版本 v" + std::to_string(version) + "）；" +
           tunnel + "。该快照仍保存在策略中，排除保存失败的原因后可回滚至该快照。";
  };
}

std::vector<UnsavedRestoreCase> unsaved_restore_cases() {
  const std::string agent_down =
      "VPN 当前处于未连接状态（隧道已停止，未能恢复），流量不受隧道保护，请重新连接";
  return {
      {"page, check refused while connected", Applier::kPage, true, kFilledAtCheck,
       page_answer("VPN 仍按应用前的规则运行"), true},
      {"page, restart dies", Applier::kPage, true, kFilledAtRun, page_answer("VPN 未连接"), false},
      {"page, not connected", Applier::kPage, false, kFilledAtCheck, page_answer("VPN 未连接"),
       false},
      {"agent, check refused while connected", Applier::kAgent, true, kFilledAtCheck,
       agent_answer("隧道仍按应用前的规则运行，重新连接后将使用本次应用的规则"), true},
      {"agent, restart dies", Applier::kAgent, true, kFilledAtRun, agent_answer(agent_down), false},
      {"agent, not connected", Applier::kAgent, false, kFilledAtCheck,
       agent_answer("VPN 当前处于未连接状态，本次应用的规则将在下次连接时生效"), false},
  };
}

// The data folder on a small tmpfs of its own, with the disk-filling script as the shipped core.
class UnsavedRestore : public ::testing::TestWithParam<UnsavedRestoreCase> {
 protected:
  void SetUp() override {
    if (!private_mounts.ok())
      SKIP_OR_FAIL_ROOT_TEST("no mount namespace of its own: " + private_mounts.error());
    ASSERT_TRUE(mount_small_tmpfs(engine.data_dir(), 1 << 20).ok());
    mounted_ = true;
    engine.ship_route_rules(rule_server_);
    // The script takes the stand-in's place as the shipped core.
    fs::remove(engine.core_path());
    ASSERT_TRUE(write_file(engine.core_path(),
                           disk_filling_core(engine.data_dir(), engine.data_dir() / "filler",
                                             applied_copy()))
                    .ok());
    fs::permissions(engine.core_path(), fs::perms::owner_all);
  }
  void TearDown() override {
    (void)disconnect_inner_from_dir(env.app, env.data_dir, *env.state, engine.settings);
    if (mounted_) (void)::umount2(engine.data_dir().c_str(), MNT_DETACH);
  }

  fs::path applied_copy() const { return scripts_.path() / "applied-policy.json"; }

  // The plan's apply, answered as its error.
  std::string apply_failing(Applier applier, std::string_view domain) {
    const Json rules = Json::array(
        {Json{{"ruleType", "domain"}, {"value", std::string(domain)}, {"outbound", "proxy"}}});
    if (applier == Applier::kPage) {
      auto plan =
          preview_custom_routing(env, engine.settings.tun_helper, "add", rules, std::nullopt);
      if (!plan.ok()) return "preview: " + plan.error();
      auto applied = apply_custom_routing(env, plan.value().at("planId").get<std::string>(),
                                          engine.settings, endpoints);
      return applied.ok() ? "<applied>" : applied.error();
    }
    env.runtime()->settings.with([](McpSettings& settings) { settings.enabled = true; });
    McpAgent agent;
    agent.id = "agent_proxy_router";
    agent.name = "proxy router";
    agent.client_type = "cursor";
    agent.scopes = {"read", "modify"};
    agent.permissions.allow_add_proxy_rules = true;
    testing::registered(*env.runtime(), agent);
    auto plan = execute_mcp_tool(env, agent, "preview_routing_rules", Json{{"rules", rules}},
                                 engine.settings, endpoints);
    if (!plan.ok()) return "preview: " + plan.error();
    auto applied =
        execute_mcp_tool(env, agent, "apply_routing_rules",
                         Json{{"planId", plan.value().at("planId")}}, engine.settings, endpoints);
    return applied.ok() ? "<applied>" : applied.error();
  }

  testing::TempDir scripts_;
  // Smart split's rule sets ship with the program; nothing is downloaded.
  LoopbackHttpServer rule_server_{
      [](const ReceivedRequest&) { return ScriptedResponse::text(404, "missing"); }};
  engine_test::EngineWorld engine;
  const AgentEndpoints endpoints{testing::refusing_lookup};
  const HostEnv env{&engine.app, engine.data_dir(), std::make_shared<DesktopStateInner>()};
  bool mounted_ = false;
};

// The disk fills after the apply saved its rules and before the restore saves the old ones: the
// answer says the apply failed and the restore could not be saved, with the save's error and what
// the VPN runs; the file keeps the applied policy byte for byte, memory and a fresh start read the
// same policy, and the core is the one the answer names.
TEST_P(UnsavedRestore, TheAnswerTheFileMemoryAndTheCoreAgree) {
  const UnsavedRestoreCase& row = GetParam();
  if (row.connected) {
    auto connected = connect(engine.app, *env.state, engine.request(), engine.settings);
    ASSERT_TRUE(connected.ok() && connected.value().ok);
  } else {
    env.state->account_nodes.set({engine.node()});
  }
  const std::vector<int> core_before = engine_test::child_pids();

  const std::string answer = apply_failing(row.applier, row.domain);

  const RoutingPolicyState in_memory = env.runtime()->policy.get();
  const RoutingPolicyState from_disk = McpRuntime::create(env.data_dir)->policy.get();
  ASSERT_FALSE(in_memory.snapshots.empty());
  const std::string expected =
      row.answer(in_memory.snapshots.back().snapshot_id, in_memory.policy_version);
  const std::size_t gap = expected.find("{failure}");
  const std::string head = expected.substr(0, gap);
  const std::string tail = expected.substr(gap + std::string_view("{failure}").size());
  ASSERT_TRUE(answer.starts_with(head) && answer.ends_with(tail) &&
              answer.size() > head.size() + tail.size())
      << answer << "\nexpected: " << expected;
  if (row.domain == kFilledAtCheck) {
    EXPECT_EQ(answer.substr(head.size(), answer.size() - head.size() - tail.size()),
              "check: the disk filled up\n");
  }

  EXPECT_EQ(text_or_missing(env.data_dir / kPolicyFileName), text_or_missing(applied_copy()));
  EXPECT_EQ(rule_values(in_memory), std::vector<std::string>{std::string(row.domain)});
  EXPECT_EQ(rule_values(from_disk), rule_values(in_memory));
  EXPECT_EQ(from_disk.policy_version, in_memory.policy_version);
  EXPECT_FALSE(fs::exists(env.data_dir / kVerifyCheckFile));
  if (row.applier == Applier::kAgent) {
    // The audit line of the change that stays in force.
    const AuditLogEntry newest = env.runtime()->settings.get().audit_log.at(0);
    EXPECT_EQ(newest.status, "auto_rollback_not_saved");
    EXPECT_TRUE(newest.summary.ends_with("），回滚至安全快照 " +
                                         in_memory.snapshots.back().snapshot_id + " 未能保存（" +
                                         std::string(kFullDiskText) + "），仍为策略版本 v" +
                                         std::to_string(in_memory.policy_version)))
        << newest.summary;
  }

  if (row.core_from_before_runs) {
    EXPECT_TRUE(core_running(*env.state));
    EXPECT_EQ(engine_test::child_pids(), core_before);
    ASSERT_EQ(engine.run_configs().size(), 1u);
    EXPECT_EQ(to_compact(engine.run_configs().back()).find(row.domain), std::string::npos);
  } else {
    EXPECT_FALSE(core_running(*env.state));
    EXPECT_TRUE(engine_test::child_pids().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(FullDiskAfterTheApply, UnsavedRestore,
                         ::testing::ValuesIn(unsaved_restore_cases()), [](const auto& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// --- The kill loop -------------------------------------------------------------------------

constexpr int kKills = 60;
constexpr std::uint16_t kFirstProxyPort = 10000;

std::string_view mode_of_round(long round) { return round % 2 == 0 ? "proxy" : "tun"; }
std::string allowlist_entry(long round) { return "v" + std::to_string(round) + ".example"; }
std::string session_of_round(long round) { return "token-" + std::to_string(round); }
std::string agent_of_round(long round) { return "agent-" + std::to_string(round); }

// One round of writes, each of them the real command: the round counts as acknowledged once
// every one of them answered success.
Status write_round(World& world, long round, const TunHelperSite& helper) {
  const Status steps[] = {
      status_of(adblock::set_adblock_settings(world.data, true, {allowlist_entry(round)})),
      set_mode(world, mode_of_round(round), helper),
      encrypted_write(world.data / "session.bin", session_of_round(round), world.vault_keys),
      create_agent(world, agent_of_round(round)),
      SystemProxyPreparation(world.app, static_cast<std::uint16_t>(kFirstProxyPort + round),
                             world.networksetup)
          .apply(),
      status_of(adblock::update_adblock_rules(world.data, world.hosts_source())),
      status_of(update_rule_sets(&world.app, world.data, true, world.rule_sources())),
  };
  for (const Status& step : steps) {
    if (!step.ok()) return step;
  }
  return {};
}

// Runs rounds from `first` on until killed, writing each acknowledged round to `ack_fd`.
[[noreturn]] void write_until_killed(const fs::path& data, long first, const TunHelperSite& helper,
                                     int ack_fd) {
  World world(data);
  for (long round = first;; ++round) {
    if (Status written = write_round(world, round, helper); !written.ok()) {
      std::fprintf(stderr, "round %ld: %s\n", round, written.error().c_str());
      ::_exit(3);
    }
    const std::string line = std::to_string(round) + "\n";
    if (::write(ack_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  }
}

// Reads the child's acknowledgements: the first one (waiting at most `wait`), or all that are
// left once it is dead. The last round acknowledged, or -1.
long read_acks(int fd, std::chrono::milliseconds wait, bool until_end, long last) {
  std::string buffer;
  char chunk[256];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, until_end ? -1 : static_cast<int>(wait.count())) <= 0) break;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!until_end && buffer.find('\n') != std::string::npos) break;
  }
  for (std::size_t start = 0, end; (end = buffer.find('\n', start)) != std::string::npos;
       start = end + 1) {
    last = std::stol(buffer.substr(start, end - start));
  }
  return last;
}

// Whether `value` is what round `acked` or the round after it (cut short by the kill, or
// finished without its acknowledgement) wrote.
template <class Of>
bool from_round(const std::string& value, long acked, Of&& of) {
  return value == of(acked) || value == of(acked + 1);
}

// A fresh start on the folder: the leftovers go, every file reads, and every acknowledged value
// is there.
void expect_acknowledged_state(const fs::path& data, const std::vector<long>& acknowledged) {
  const long acked = acknowledged.back();
  remove_write_leftovers(data);
  for (const std::string& name : file_names(data)) {
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".download")) << name;
    if (name.ends_with(".json")) {
      EXPECT_TRUE(parse_json(text_or_missing(data / name)).has_value()) << name << " is torn";
    }
  }
  World world(data);
  const Json adblock = adblock::get_adblock_settings(data).value();
  ASSERT_EQ(adblock["allowlist"].size(), 1u) << to_compact(adblock);
  EXPECT_TRUE(from_round(adblock["allowlist"][0].get<std::string>(), acked, allowlist_entry));
  EXPECT_TRUE(from_round(std::string(tunnel_mode_name(read_preferred_tunnel_mode_from_dir(data))),
                         acked, [](long r) { return std::string(mode_of_round(r)); }));
  EXPECT_TRUE(from_round(read_session_from_dir(data, world.vault_keys).value_or("<none>"), acked,
                         session_of_round));
  const std::vector<std::string> agents = agent_names(world.reloaded_runtime()->settings.get());
  for (const long round : acknowledged) {
    EXPECT_NE(std::find(agents.begin(), agents.end(), agent_of_round(round)), agents.end())
        << agent_of_round(round) << " is gone";
  }
  const std::optional<Json> backup = parse_json(text_or_missing(data / kProxyBackupFileName));
  ASSERT_TRUE(backup.has_value());
  EXPECT_TRUE(from_round(std::to_string((*backup)["mivraPort"].get<long>()), acked,
                         [](long r) { return std::to_string(kFirstProxyPort + r); }));
  EXPECT_EQ((*backup)["services"][0]["web"]["server"], "corp-proxy.test");
  EXPECT_GE(adblock::adblock_hosts(data)->size(), 100u);
  EXPECT_TRUE(get_rule_status(data).value()["ready"].get<bool>());
  for (const std::string& name : file_names(data)) {
    EXPECT_FALSE(name.ends_with(".corrupt")) << name << ": a reader found a torn file";
  }
}

// SIGKILL at random moments of bursts of writes, then a fresh start on the same folder, again and
// again: no file is ever torn and no acknowledged value is lost.
TEST(KillLoop, EveryAcknowledgedWriteSurvivesAKill) {
  if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("the tunnel helper stand-in must be owned by root");
  TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_TRUE(make_private_dir(data).ok());
  FakeHelper helper_file(dir.path() / "helper", 0);
  helper_file.install(04755, 0);
  const TunHelperSite helper{dir.path() / "helper", system_command_runner()};

  std::mt19937 random(std::random_device{}());
  std::vector<long> acknowledged;
  long next_round = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int acks[2];
    ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      write_until_killed(data, next_round, helper, acks[1]);
    }
    ::close(acks[1]);
    // The first acknowledgement shows the child is writing; the kill lands anywhere in the round
    // after it (a round takes about as long as the first one did).
    const long first = read_acks(acks[0], std::chrono::seconds(30), false, -1);
    const auto round_us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::uniform_int_distribution<long> delay_us(0, round_us.count());
    if (first >= 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const long acked = read_acks(acks[0], {}, true, first);
    ::close(acks[0]);
    // On a busy machine a second round may be acknowledged in the same read as the first.
    ASSERT_GE(first, next_round) << "the writer made no progress";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << status;
    for (long round = next_round; round <= acked; ++round) acknowledged.push_back(round);

    expect_acknowledged_state(data, acknowledged);
    RecordProperty("acknowledged_rounds", static_cast<int>(acknowledged.size()));
    if (HasFailure()) break;
    // The next run starts after the round the kill cut short, which may have reached the disk.
    next_round = acked + 2;
  }
}

}  // namespace
}  // namespace mivra::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so every thread of this test lives in it.
  mivra::shell::private_mounts = mivra::shell::enter_private_mounts();
  return RUN_ALL_TESTS();
}
