#include "engine/latency_batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/core_launcher.h"
#include "engine/probe_core.h"
#include "platform/tools.h"
#include "profile/config_tags.h"
#include "profile/outbound_sanitizer.h"
#include "profile/paths.h"
#include "profile/server_pins.h"
#include "profile/subscription_store.h"

namespace mivra {
namespace {

using Clock = std::chrono::steady_clock;
using Latency = std::optional<std::uint64_t>;

constexpr std::string_view kDirectDns = "direct-dns";
constexpr std::string_view kBatchFilePrefix = "probe-batch-";
// Readiness is judged on the first node's inbound alone, for about 1.4 s at most. A loopback
// connection is refused at once while nothing listens, so the pause sets the pace: short pauses let
// the probes start within 5 ms of the core opening its port.
constexpr ReadinessPoll kBatchReadiness{275, std::chrono::milliseconds(20),
                                        std::chrono::milliseconds(5),
                                        /*ignore_failed_exit_query=*/true};

bool is_2xx(long status) { return status >= 200 && status <= 299; }

void emit_progress(const AppContext& app, const std::string& run_id, const std::string& node_id,
                   Latency latency) {
  Json payload = Json::object();
  payload["latencyMs"] = latency ? Json(*latency) : Json(nullptr);
  payload["nodeId"] = node_id;
  payload["runId"] = run_id;
  app.emit_event(kNodePingProgressEvent, payload);
}

// ---- building the batch ----

// One accepted node's share of the batch core: its inbound "in_{i}" on the reserved port, routed to
// its outbounds renamed "n{i}_..." (i: its position in the request).
struct BatchNode {
  std::string node_id;
  std::string display_name;
  PortReservation reservation;
  std::string inbound_tag;
  std::string route_target;
  std::vector<Json> outbounds;
};

std::string text_or_empty(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  return json_string_member(object, key).value_or("");
}

// The node's outbounds renamed into the batch's "n{i}_" space, or nothing when the node cannot
// take part (an outbound refused, none left after the direct and DNS ones are dropped). All nodes
// share one core, so a node whose own tags would not form a valid configuration (its route target
// or a detour dropped with the direct ones, a tag twice) is refused here rather than failing the
// whole batch.
std::optional<std::vector<Json>> prepare_outbounds(const Json& outbounds,
                                                   const std::set<std::string>& tags,
                                                   const std::string& prefix,
                                                   const std::string& route_target) {
  const bool chain = tags.count(std::string(config_tags::kChainEntry)) > 0;
  std::vector<Json> prepared;
  for (const Json& outbound : outbounds) {
    const std::string tag = text_or_empty(outbound, "tag");
    const std::string type = text_or_empty(outbound, "type");
    if (tag == config_tags::kDnsOut || tag == config_tags::kDirect || type == "direct" ||
        type == "dns")
      continue;
    auto clean = sanitize_outbound_value(outbound, chain);
    if (!clean.ok()) return std::nullopt;
    Json renamed = std::move(clean).value();
    renamed["tag"] = prefix + tag;
    if (auto detour = json_string_member(renamed, "detour"); detour && tags.count(*detour))
      renamed["detour"] = prefix + *detour;
    prepared.push_back(std::move(renamed));
  }
  if (prepared.empty()) return std::nullopt;
  std::set<std::string> prepared_tags;
  for (const Json& outbound : prepared) {
    if (!prepared_tags.insert(outbound.at("tag").get<std::string>()).second) return std::nullopt;
  }
  if (!prepared_tags.count(route_target)) return std::nullopt;
  for (const Json& outbound : prepared) {
    auto detour = json_string_member(outbound, "detour");
    if (detour && !prepared_tags.count(*detour)) return std::nullopt;
  }
  return prepared;
}

// Node `index` of the request as a share of the batch; nothing when it cannot be measured.
std::optional<BatchNode> prepare_node(const AppContext& app, const PingRequest& request,
                                      std::size_t index, const std::string& node_id) {
  auto resolved = resolve_node(app, node_id, request.token, request.nodes);
  if (!resolved.ok()) return std::nullopt;
  // The chain exit's own row measures the exit itself: a node is never chained to itself.
  const bool is_exit = request.chain_node_id && *request.chain_node_id == node_id;
  auto chained = resolve_chained_node(app, resolved.value(), node_id,
                                      is_exit ? std::nullopt : request.chain_node_id);
  if (!chained.ok()) return std::nullopt;
  const Json& node = chained.value();
  if (!node.is_object()) return std::nullopt;
  const std::string proxy_tag =
      json_string_member(node, "proxyTag").value_or(std::string(config_tags::kProxy));
  auto outbounds = node.find("outbounds");
  if (outbounds == node.end() || !outbounds->is_array()) return std::nullopt;
  const std::set<std::string> tags = collect_outbound_tags(*outbounds);
  if (!tags.count(proxy_tag)) return std::nullopt;

  auto reservation = PortReservation::reserve();
  if (!reservation.ok()) return std::nullopt;
  const std::string prefix = "n" + std::to_string(index) + "_";
  auto prepared = prepare_outbounds(*outbounds, tags, prefix, prefix + proxy_tag);
  if (!prepared) return std::nullopt;
  return BatchNode{node_id,
                   node_display_name(node),
                   std::move(reservation).value(),
                   "in_" + std::to_string(index),
                   prefix + proxy_tag,
                   std::move(*prepared)};
}

Json batch_config(const std::vector<BatchNode>& nodes, const ServerPins& pins,
                  const EngineSettings& settings,
                  const std::optional<std::string>& interface_name) {
  Json direct_dns = Json::object();
  direct_dns["type"] = "udp";
  direct_dns["tag"] = kDirectDns;
  direct_dns["server"] = settings.batch_dns_server;
  Json local_dns = Json::object();
  local_dns["type"] = "local";
  local_dns["tag"] = config_tags::kLocalDns;
  Json dns = Json::object();
  dns["servers"] = Json::array({direct_dns, local_dns});
  dns["final"] = kDirectDns;

  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  for (const BatchNode& node : nodes) {
    for (const Json& outbound : node.outbounds) outbounds.push_back(outbound);
    Json inbound = Json::object();
    inbound["type"] = "mixed";
    inbound["tag"] = node.inbound_tag;
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = node.reservation.port();
    inbounds.push_back(std::move(inbound));
    Json rule = Json::object();
    rule["inbound"] = Json::array({node.inbound_tag});
    rule["action"] = "route";
    rule["outbound"] = node.route_target;
    rules.push_back(std::move(rule));
  }
  Json direct = Json::object();
  direct["type"] = "direct";
  direct["tag"] = config_tags::kDirect;
  outbounds.push_back(std::move(direct));

  Json route = Json::object();
  if (interface_name) {
    route["default_interface"] = *interface_name;
  } else {
    route["auto_detect_interface"] = true;
  }
  route["default_domain_resolver"] = kDirectDns;
  route["rules"] = std::move(rules);
  route["final"] = config_tags::kDirect;

  Json config = Json::object();
  config["log"] = Json{{"level", "warn"}};
  config["dns"] = std::move(dns);
  config["inbounds"] = std::move(inbounds);
  config["outbounds"] = std::move(outbounds);
  config["route"] = std::move(route);
  pin_servers(config, pins);
  return config;
}

// ---- a core that refuses one node ----

// The core's refusal in its log's last lines: the text of its last "FATAL" line after the level
// and time, e.g. "initialize outbound[2]: uTLS is required by reality client".
std::optional<std::string> core_refusal_line(const std::string& log_tail) {
  const std::size_t fatal = log_tail.rfind("FATAL");
  if (fatal == std::string::npos) return std::nullopt;
  const std::size_t end = log_tail.find('\n', fatal);
  std::string line =
      log_tail.substr(fatal, end == std::string::npos ? std::string::npos : end - fatal);
  if (const std::size_t time_end = line.find("] "); time_end != std::string::npos) {
    line.erase(0, time_end + 2);
  }
  return line;
}

// The log's last line that is not empty, for a core that ended without a "FATAL" line.
std::string last_line(std::string_view log_tail) {
  std::string_view rest = trim_white_space(log_tail);
  if (const std::size_t end = rest.rfind('\n'); end != std::string_view::npos)
    rest = rest.substr(end + 1);
  return std::string(trim_white_space(rest));
}

// What the refusal names in brackets after "outbound": a position in the configuration's outbounds
// ("initialize outbound[2]", "decode config at ...: outbounds[2].flow") or a tag
// ("start outbound/vless[n2_proxy]").
std::optional<std::string> refused_outbound_reference(std::string_view refusal) {
  static constexpr std::string_view kWord = "outbound";
  for (std::size_t at = refusal.find(kWord); at != std::string_view::npos;
       at = refusal.find(kWord, at + 1)) {
    std::size_t open = at + kWord.size();
    if (open < refusal.size() && refusal[open] == 's') ++open;
    if (open < refusal.size() && refusal[open] == '/') {
      open = refusal.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", open + 1);
    }
    if (open >= refusal.size() || refusal[open] != '[') continue;
    const std::size_t close = refusal.find(']', open);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(refusal.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

// The position in `nodes` of the node whose outbound the reference names.
std::optional<std::size_t> node_of_outbound(const std::vector<BatchNode>& nodes,
                                            const std::string& reference) {
  std::size_t position = 0;
  const char* end = reference.data() + reference.size();
  const auto [parsed_end, error] = std::from_chars(reference.data(), end, position);
  const bool is_position = !reference.empty() && error == std::errc() && parsed_end == end;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const Json& outbound : nodes[i].outbounds) {
      if (is_position ? position-- == 0 : outbound.at("tag") == reference) return i;
    }
  }
  return std::nullopt;
}

// ---- probing: every node's requests in one transfer set ----

using Targets = std::vector<std::pair<std::string, std::uint16_t>>;

// Every target gets null, each with its event.
void settle_all_unmeasured(const AppContext& app, const PingRequest& request,
                           const Targets& targets, PingResults& results) {
  for (const auto& [node_id, port] : targets) {
    results.results[node_id] = std::nullopt;
    emit_progress(app, request.run_id, node_id, std::nullopt);
  }
}

// One GET through a node's inbound, with the moment its head arrived.
struct Attempt {
  HttpTransferSet::Id id = 0;
  Clock::time_point started;
  std::optional<long> head_status;
};

// One URL test: a warm-up GET (its time, body included, is the fallback), then a timed GET whose
// head must come within 1.2 s. `on_ended` runs after each request of the test has ended.
class UrlTest {
 public:
  UrlTest(HttpTransferSet& set, std::string url, std::uint16_t port, std::function<void()> on_ended)
      : set_(set),
        url_(std::move(url)),
        proxy_("http://127.0.0.1:" + std::to_string(port)),
        on_ended_(std::move(on_ended)) {
    start_attempt();
  }
  UrlTest(const UrlTest&) = delete;
  UrlTest& operator=(const UrlTest&) = delete;
  ~UrlTest() { stop(); }

  bool finished() const { return finished_; }
  Latency latency() const { return latency_; }

  // When the timed request's head must have come, while it is awaited.
  std::optional<Clock::time_point> head_deadline() const {
    if (finished_ || !warm_up_ms_ || !attempt_ || attempt_->head_status) return std::nullopt;
    return attempt_->started + batch_limits::kTimedHeadDeadline;
  }

  // The timed request whose head is late falls back to the warm-up time.
  void check_deadline(Clock::time_point now) {
    auto deadline = head_deadline();
    if (!deadline || now < *deadline) return;
    stop();
    finish(urltest_latency(*warm_up_ms_, std::nullopt));
  }

  // Takes the running request out of the set.
  void stop() {
    if (!attempt_) return;
    set_.cancel(attempt_->id);
    attempt_.reset();
  }

 private:
  void start_attempt() {
    auto attempt = std::make_unique<Attempt>();
    HttpRequest request;
    request.url = url_;
    request.timeout = batch_limits::kRequestTimeout;
    request.proxy = proxy_;
    request.on_headers = [raw = attempt.get()](long status,
                                               const std::map<std::string, std::string>&) {
      raw->head_status = status;
      return true;
    };
    // A body that fails after a 2xx head is still an answer: only the head decides.
    attempt->id = set_.add(request, [this](const HttpResult&) {
      on_done();
      on_ended_();
    });
    attempt->started = Clock::now();
    attempt_ = std::move(attempt);
  }

  // The running request has ended.
  void on_done() {
    const std::uint64_t elapsed = elapsed_ms(attempt_->started);
    const bool answered = attempt_->head_status && is_2xx(*attempt_->head_status);
    attempt_.reset();
    if (!warm_up_ms_) {
      if (!answered) return finish(std::nullopt);
      warm_up_ms_ = elapsed;
      start_attempt();
      return;
    }
    finish(urltest_latency(*warm_up_ms_, answered ? Latency(elapsed) : std::nullopt));
  }

  void finish(Latency latency) {
    finished_ = true;
    latency_ = latency;
  }

  HttpTransferSet& set_;
  std::string url_;
  std::string proxy_;
  std::function<void()> on_ended_;
  std::unique_ptr<Attempt> attempt_;
  std::optional<std::uint64_t> warm_up_ms_;
  bool finished_ = false;
  Latency latency_;
};

// One node: the plain-HTTP and the HTTPS test race; the first latency obtained is the node's.
struct NodeProbe {
  std::string node_id;
  std::array<std::unique_ptr<UrlTest>, 2> tests;
  bool settled = false;

  bool finished() const {
    return latency().has_value() || (tests[0]->finished() && tests[1]->finished());
  }
  Latency latency() const {
    for (const auto& test : tests) {
      if (test->finished() && test->latency()) return test->latency();
    }
    return std::nullopt;
  }
};

// Probes every target, at most 32 nodes at a time, sending each node's value as it is known.
void probe_targets(const AppContext& app, const PingRequest& request, const Targets& targets,
                   const EngineSettings& settings, PingResults& results) {
  auto created = HttpTransferSet::create();
  if (!created.ok()) return settle_all_unmeasured(app, request, targets, results);
  HttpTransferSet& set = created.value();
  std::deque<std::size_t> waiting;
  for (std::size_t i = 0; i < targets.size(); ++i) waiting.push_back(i);
  std::vector<std::unique_ptr<NodeProbe>> active;

  // A node is settled as soon as its value is known; its place is freed after the poll.
  auto settle_if_finished = [&](NodeProbe& probe) {
    if (probe.settled || !probe.finished()) return;
    probe.settled = true;
    const Latency latency = probe.latency();
    // The test still running loses the race.
    for (auto& test : probe.tests) test->stop();
    results.results[probe.node_id] = latency;
    emit_progress(app, request.run_id, probe.node_id, latency);
  };

  std::chrono::milliseconds wait{0};
  for (;;) {
    while (active.size() < batch_limits::kMaxNodesInFlight && !waiting.empty()) {
      const auto& [node_id, port] = targets[waiting.front()];
      waiting.pop_front();
      auto probe = std::make_unique<NodeProbe>();
      probe->node_id = node_id;
      auto on_ended = [&settle_if_finished, raw = probe.get()] { settle_if_finished(*raw); };
      probe->tests[0] = std::make_unique<UrlTest>(set, settings.latency_http_url, port, on_ended);
      probe->tests[1] = std::make_unique<UrlTest>(set, settings.latency_https_url, port, on_ended);
      active.push_back(std::move(probe));
      // curl opens this node's connections now and sends on those it opened before, so the core
      // is already at work on the first nodes while the later ones are still being connected.
      set.poll(std::chrono::milliseconds(0));
    }

    // Sleeps until a transfer moves, one of curl's own timers is due or the next head is late.
    set.poll(wait);
    const Clock::time_point now = Clock::now();
    for (auto& probe : active) {
      if (probe->settled) continue;
      for (auto& test : probe->tests) test->check_deadline(now);
      settle_if_finished(*probe);
    }
    std::erase_if(active, [](const auto& probe) { return probe->settled; });
    if (active.empty() && waiting.empty()) break;
    // A node that has just finished gives its place to the next one at once.
    if (active.size() < batch_limits::kMaxNodesInFlight && !waiting.empty()) {
      wait = std::chrono::milliseconds(0);
      continue;
    }
    std::optional<Clock::time_point> next_deadline;
    for (const auto& probe : active) {
      for (const auto& test : probe->tests) {
        auto deadline = test->head_deadline();
        if (deadline && (!next_deadline || *deadline < *next_deadline)) next_deadline = deadline;
      }
    }
    wait = next_deadline ? std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - now)
                         : batch_limits::kRequestTimeout;
  }
}

}  // namespace

Json PingResults::to_json() const {
  Json values = Json::object();
  for (const auto& [node_id, latency] : results)
    values[node_id] = latency ? Json(*latency) : Json(nullptr);
  Json out = Json::object();
  out["results"] = std::move(values);
  if (!refused.empty()) out["refused"] = refused;
  return out;
}

std::set<std::string> collect_outbound_tags(const Json& outbounds) {
  std::set<std::string> tags;
  if (!outbounds.is_array()) return tags;
  for (const Json& outbound : outbounds) {
    if (!outbound.is_object()) continue;
    auto tag = json_string_member(outbound, "tag");
    if (tag && *tag != config_tags::kDnsOut && *tag != config_tags::kDirect) tags.insert(*tag);
  }
  return tags;
}

std::uint64_t urltest_latency(std::uint64_t warm_up_ms, std::optional<std::uint64_t> timed_ms) {
  const std::uint64_t warm_up = std::max<std::uint64_t>(warm_up_ms, 1);
  if (!timed_ms) return warm_up;
  return std::min(std::max<std::uint64_t>(*timed_ms, 1), warm_up);
}

std::optional<std::string> parse_nwi_interface(std::string_view output) {
  static constexpr std::string_view kLinePrefix = "Network interfaces:";
  static constexpr std::array<std::string_view, 5> kVirtualPrefixes = {"utun", "tun", "ppp",
                                                                       "ipsec", "lo"};
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kLinePrefix)) continue;
    std::string_view words = line.substr(kLinePrefix.size());
    while (!words.empty()) {
      const std::size_t start = words.find_first_not_of(" \t\r\v\f");
      if (start == std::string_view::npos) break;
      words.remove_prefix(start);
      const std::size_t stop = words.find_first_of(" \t\r\v\f");
      std::string_view word = words.substr(0, stop);
      words = stop == std::string_view::npos ? std::string_view() : words.substr(stop);
      while (!word.empty() && word.front() == ',') word.remove_prefix(1);
      while (!word.empty() && word.back() == ',') word.remove_suffix(1);
      if (word.empty()) continue;
      bool is_virtual = false;
      for (std::string_view prefix : kVirtualPrefixes)
        is_virtual = is_virtual || word.starts_with(prefix);
      if (!is_virtual) return std::string(word);
    }
  }
  return std::nullopt;
}

std::optional<std::string> detect_physical_default_interface(CommandRunner& runner) {
  CommandRequest request;
  request.program = platform::kScutilPath;
  request.args = {"--nwi"};
  auto output = runner.run(request);
  if (!output.ok()) return std::nullopt;
  return parse_nwi_interface(output.value().stdout_text);
}

namespace {

// Starts the batch core on `config` under `guard`, which owns the files from the first byte
// written.
Status start_batch_core(const AppContext& app, const Json& config, const fs::path& dir,
                        std::vector<BatchNode>& nodes, ProbeChildGuard& guard) {
  if (auto written = write_file(guard.config_path, to_compact(config), kPrivateFileMode);
      !written.ok())
    return written;
  auto core_path = stage_sing_box(app);
  if (!core_path.ok()) return Error{core_path.error()};
  for (BatchNode& node : nodes) node.reservation.release();
  if (auto created = truncate_file(*guard.log_path); !created.ok()) return created;
  LaunchOptions launch;
  launch.program = core_path.value();
  launch.args = {"run", "-c", guard.config_path.string()};
  launch.working_dir = dir;
  launch.stdout_target = OutputTarget::append_to(*guard.log_path);
  launch.stderr_target = OutputTarget::append_to(*guard.log_path);
  launch.die_with_parent = true;
  auto started = spawn(launch);
  if (!started.ok()) return Error{"无法启动批量测速核心：" + started.error()};
  guard.child.emplace(std::move(started).value());
  return {};
}

void settle_refused(const AppContext& app, const PingRequest& request, const std::string& node_id,
                    std::string reason, PingResults& results) {
  results.results[node_id] = std::nullopt;
  results.refused[node_id] = std::move(reason);
  emit_progress(app, request.run_id, node_id, std::nullopt);
}

// Each node's server names, looked up on a few threads at once: a list of hundreds of nodes would
// otherwise wait for its lookups one after another. A node refused here leaves the batch with its
// reason; the others' pins are merged into one table.
ServerPins pin_node_servers_of(const AppContext& app, const PingRequest& request,
                               std::vector<BatchNode>& nodes, const EngineSettings& settings,
                               PingResults& results) {
  std::vector<std::optional<Result<ServerPins>>> found(nodes.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < std::min(nodes.size(), batch_limits::kParallelLookups); ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < nodes.size();) {
          found[i] = resolve_server_pins(Json(nodes[i].outbounds), nodes[i].display_name,
                                         settings.server_lookup);
        }
      });
    }
  }
  ServerPins pins;
  std::vector<BatchNode> kept;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!found[i]->ok()) {
      settle_refused(app, request, nodes[i].node_id, found[i]->error(), results);
      continue;
    }
    pins.merge(found[i]->value());
    kept.push_back(std::move(nodes[i]));
  }
  nodes = std::move(kept);
  return pins;
}

Targets targets_of(const std::vector<BatchNode>& nodes) {
  Targets targets;
  for (const BatchNode& node : nodes) targets.emplace_back(node.node_id, node.reservation.port());
  return targets;
}

}  // namespace

Result<PingResults> ping_nodes(const AppContext& app, DesktopStateInner& state,
                               const PingRequest& request, const EngineSettings& settings) {
  PingResults results;
  if (request.node_ids.empty()) return results;

  std::vector<BatchNode> nodes;
  for (std::size_t i = 0; i < request.node_ids.size(); ++i) {
    const std::string& node_id = request.node_ids[i];
    if (auto node = prepare_node(app, request, i, node_id)) {
      nodes.push_back(std::move(*node));
    } else {
      results.results[node_id] = std::nullopt;
      emit_progress(app, request.run_id, node_id, std::nullopt);
    }
  }
  if (nodes.empty()) return results;
  const ServerPins pins = pin_node_servers_of(app, request, nodes, settings, results);
  if (nodes.empty()) return results;

  std::optional<std::string> interface_name;
  if (state.active_mode.get() == TunnelMode::kTun)
    interface_name = detect_physical_default_interface(settings.scutil_runner.get());

  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  auto private_dir = secure_runtime_dir(data_dir.value());
  if (!private_dir.ok()) return Error{private_dir.error()};
  const fs::path& dir = private_dir.value();
  const std::uint64_t n = BATCH_SEQ.fetch_add(1);
  const std::string stem = std::string(kBatchFilePrefix) + std::to_string(n);
  // A core that refuses one node's outbound ends at once and names it: that node gets null with
  // the core's words, and the core runs again without it.
  for (std::size_t refusals = 0;; ++refusals) {
    ProbeChildGuard guard(dir / (stem + ".json"), dir / (stem + ".log"));
    const Json config = batch_config(nodes, pins, settings, interface_name);
    if (auto started = start_batch_core(app, config, dir, nodes, guard); !started.ok())
      return Error{started.error()};

    // A failed exit query is ignored here; the probes then tell.
    (void)wait_for_core_port(*guard.child, nodes.front().reservation.port(), kBatchReadiness);
    auto ended = guard.child->try_wait();
    if (!ended.ok() || !ended.value()) {
      probe_targets(app, request, targets_of(nodes), settings, results);
      return results;
    }
    const std::string log_tail = tail_log(*guard.log_path);
    const std::optional<std::string> refusal = core_refusal_line(log_tail);
    guard.release();
    const auto reference = refusal ? refused_outbound_reference(*refusal) : std::nullopt;
    const auto refused = reference ? node_of_outbound(nodes, *reference) : std::nullopt;
    // A refusal that names no node is the whole batch's: one answer with the core's words, not
    // a time-out for every node.
    if (!refused) return Error{std::string(kBatchRefused) + refusal.value_or(last_line(log_tail))};
    if (refusals == batch_limits::kMaxRefusedNodes) {
      settle_all_unmeasured(app, request, targets_of(nodes), results);
      return results;
    }
    settle_refused(app, request, nodes[*refused].node_id, *refusal, results);
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(*refused));
    if (nodes.empty()) return results;
  }
}

}  // namespace mivra
