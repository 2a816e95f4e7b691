#include "engine/latency_batch.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "engine/core_launcher.h"
#include "engine/probe_core.h"
#include "platform/tools.h"
#include "profile/config_tags.h"
#include "profile/outbound_sanitizer.h"
#include "profile/paths.h"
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

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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

struct Target {
  std::string node_id;
  PortReservation reservation;
};

struct Batch {
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  std::vector<Target> targets;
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

// Adds node `index` to the batch; false when the node cannot be measured.
bool add_node(const AppContext& app, const PingRequest& request, std::size_t index,
              const std::string& node_id, Batch& batch) {
  auto resolved = resolve_node(app, node_id, request.token, request.nodes);
  if (!resolved.ok()) return false;
  // The chain exit's own row measures the exit itself: a node is never chained to itself.
  const bool is_exit = request.chain_node_id && *request.chain_node_id == node_id;
  auto chained = resolve_chained_node(app, resolved.value(), node_id,
                                      is_exit ? std::nullopt : request.chain_node_id);
  if (!chained.ok()) return false;
  const Json& node = chained.value();
  if (!node.is_object()) return false;
  const std::string proxy_tag =
      json_string_member(node, "proxyTag").value_or(std::string(config_tags::kProxy));
  auto outbounds = node.find("outbounds");
  if (outbounds == node.end() || !outbounds->is_array()) return false;
  const std::set<std::string> tags = collect_outbound_tags(*outbounds);
  if (!tags.count(proxy_tag)) return false;

  auto reservation = PortReservation::reserve();
  if (!reservation.ok()) return false;
  const std::string prefix = "n" + std::to_string(index) + "_";
  auto prepared = prepare_outbounds(*outbounds, tags, prefix, prefix + proxy_tag);
  if (!prepared) return false;

  const std::string inbound_tag = "in_" + std::to_string(index);
  for (Json& outbound : *prepared) batch.outbounds.push_back(std::move(outbound));
  Json inbound = Json::object();
  inbound["type"] = "mixed";
  inbound["tag"] = inbound_tag;
  inbound["listen"] = "127.0.0.1";
  inbound["listen_port"] = reservation.value().port();
  batch.inbounds.push_back(std::move(inbound));
  Json rule = Json::object();
  rule["inbound"] = Json::array({inbound_tag});
  rule["action"] = "route";
  rule["outbound"] = prefix + proxy_tag;
  batch.rules.push_back(std::move(rule));
  batch.targets.push_back({node_id, std::move(reservation).value()});
  return true;
}

Json batch_config(Batch& batch, const EngineSettings& settings,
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

  Json direct = Json::object();
  direct["type"] = "direct";
  direct["tag"] = config_tags::kDirect;
  batch.outbounds.push_back(std::move(direct));

  Json route = Json::object();
  if (interface_name) {
    route["default_interface"] = *interface_name;
  } else {
    route["auto_detect_interface"] = true;
  }
  route["default_domain_resolver"] = kDirectDns;
  route["rules"] = std::move(batch.rules);
  route["final"] = config_tags::kDirect;

  Json config = Json::object();
  config["log"] = Json{{"level", "warn"}};
  config["dns"] = std::move(dns);
  config["inbounds"] = std::move(batch.inbounds);
  config["outbounds"] = std::move(batch.outbounds);
  config["route"] = std::move(route);
  return config;
}

// ---- probing: every node's requests in one curl multi loop ----

using Targets = std::vector<std::pair<std::string, std::uint16_t>>;

// Every target gets null, each with its event.
void settle_all_unmeasured(const AppContext& app, const PingRequest& request,
                           const Targets& targets, PingResults& results) {
  for (const auto& [node_id, port] : targets) {
    results.results[node_id] = std::nullopt;
    emit_progress(app, request.run_id, node_id, std::nullopt);
  }
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One GET through a node's inbound, with the moment its head arrived.
struct Attempt {
  std::unique_ptr<HttpTransfer> transfer;
  Clock::time_point started;
  std::optional<long> head_status;
};

// One URL test: a warm-up GET (its time, body included, is the fallback), then a timed GET whose
// head must come within 1.2 s.
class UrlTest {
 public:
  UrlTest(CURLM* multi, std::string url, std::uint16_t port)
      : multi_(multi), url_(std::move(url)), proxy_("http://127.0.0.1:" + std::to_string(port)) {
    start_attempt();
  }
  UrlTest(const UrlTest&) = delete;
  UrlTest& operator=(const UrlTest&) = delete;
  ~UrlTest() { stop(); }

  bool finished() const { return finished_; }
  Latency latency() const { return latency_; }
  bool owns(const CURL* handle) const {
    return attempt_ && attempt_->transfer->curl_handle() == handle;
  }

  // curl finished the running request with `code`.
  void on_done(int code) {
    const Clock::time_point now = Clock::now();
    Attempt& attempt = *attempt_;
    // A body that fails after a 2xx head is still an answer: only the head decides.
    (void)attempt.transfer->finish(code);
    const bool answered = attempt.head_status && is_2xx(*attempt.head_status);
    const std::uint64_t elapsed = whole_ms(now - attempt.started);
    stop();
    if (!warm_up_ms_) {
      if (!answered) return finish(std::nullopt);
      warm_up_ms_ = elapsed;
      start_attempt();
      return;
    }
    finish(urltest_latency(*warm_up_ms_, answered ? Latency(elapsed) : std::nullopt));
  }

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

  // Takes the running request out of the loop.
  void stop() {
    if (!attempt_) return;
    curl_multi_remove_handle(multi_, static_cast<CURL*>(attempt_->transfer->curl_handle()));
    attempt_.reset();
  }

 private:
  void start_attempt() {
    auto attempt = std::make_unique<Attempt>();
    HttpRequest request;
    request.url = url_;
    request.timeout = batch_limits::kRequestTimeout;
    request.proxy = proxy_;
    request.on_headers = [raw = attempt.get()](long status, const std::map<std::string, std::string>&) {
      raw->head_status = status;
      return true;
    };
    attempt->transfer = std::make_unique<HttpTransfer>(request);
    attempt->started = Clock::now();
    curl_multi_add_handle(multi_, static_cast<CURL*>(attempt->transfer->curl_handle()));
    attempt_ = std::move(attempt);
  }

  void finish(Latency latency) {
    finished_ = true;
    latency_ = latency;
  }

  CURLM* multi_;
  std::string url_;
  std::string proxy_;
  std::unique_ptr<Attempt> attempt_;
  std::optional<std::uint64_t> warm_up_ms_;
  bool finished_ = false;
  Latency latency_;
};

// One node: the plain-HTTP and the HTTPS test race; the first latency obtained is the node's.
struct NodeProbe {
  std::string node_id;
  std::array<std::unique_ptr<UrlTest>, 2> tests;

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
void probe_targets(const AppContext& app, const PingRequest& request,
                   const Targets& targets, const EngineSettings& settings,
                   PingResults& results) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return settle_all_unmeasured(app, request, targets, results);
  std::deque<std::size_t> waiting;
  for (std::size_t i = 0; i < targets.size(); ++i) waiting.push_back(i);
  std::vector<std::unique_ptr<NodeProbe>> active;

  auto settle = [&](std::unique_ptr<NodeProbe>& probe) {
    const Latency latency = probe->latency();
    // The test still running loses the race.
    for (auto& test : probe->tests) test->stop();
    results.results[probe->node_id] = latency;
    emit_progress(app, request.run_id, probe->node_id, latency);
    probe.reset();
  };

  for (;;) {
    while (active.size() < batch_limits::kMaxNodesInFlight && !waiting.empty()) {
      const auto& [node_id, port] = targets[waiting.front()];
      waiting.pop_front();
      auto probe = std::make_unique<NodeProbe>();
      probe->node_id = node_id;
      probe->tests[0] = std::make_unique<UrlTest>(multi.get(), settings.latency_http_url, port);
      probe->tests[1] = std::make_unique<UrlTest>(multi.get(), settings.latency_https_url, port);
      active.push_back(std::move(probe));
    }

    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message lives in the easy handle, which on_done may free.
      const CURL* handle = message->easy_handle;
      const int code = message->data.result;
      for (auto& probe : active) {
        if (!probe) continue;
        for (auto& test : probe->tests) {
          if (test->owns(handle)) test->on_done(code);
        }
        if (probe->finished()) settle(probe);
      }
    }
    const Clock::time_point now = Clock::now();
    for (auto& probe : active) {
      if (!probe) continue;
      for (auto& test : probe->tests) test->check_deadline(now);
      if (probe->finished()) settle(probe);
    }
    std::erase(active, nullptr);
    if (active.empty() && waiting.empty()) break;
    // A node that has just finished gives its place to the next one at once.
    if (active.size() < batch_limits::kMaxNodesInFlight && !waiting.empty()) continue;
    // Sleeps until a transfer moves, one of curl's own timers is due or the next head is late.
    std::optional<Clock::time_point> next_deadline;
    for (const auto& probe : active) {
      for (const auto& test : probe->tests) {
        auto deadline = test->head_deadline();
        if (deadline && (!next_deadline || *deadline < *next_deadline)) next_deadline = deadline;
      }
    }
    const auto wait = next_deadline
                          ? std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - now)
                          : batch_limits::kRequestTimeout;
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace

Json PingResults::to_json() const {
  Json values = Json::object();
  for (const auto& [node_id, latency] : results)
    values[node_id] = latency ? Json(*latency) : Json(nullptr);
  Json out = Json::object();
  out["results"] = std::move(values);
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
      for (std::string_view prefix : kVirtualPrefixes) is_virtual = is_virtual || word.starts_with(prefix);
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

Result<PingResults> ping_nodes(const AppContext& app, DesktopStateInner& state,
                               const PingRequest& request, const EngineSettings& settings) {
  PingResults results;
  if (request.node_ids.empty()) return results;

  Batch batch;
  for (std::size_t i = 0; i < request.node_ids.size(); ++i) {
    const std::string& node_id = request.node_ids[i];
    if (!add_node(app, request, i, node_id, batch)) {
      results.results[node_id] = std::nullopt;
      emit_progress(app, request.run_id, node_id, std::nullopt);
    }
  }
  if (batch.targets.empty()) return results;

  std::optional<std::string> interface_name;
  if (state.active_mode.get() == std::optional<std::string>("tun"))
    interface_name = detect_physical_default_interface(*settings.scutil_runner);
  const Json config = batch_config(batch, settings, interface_name);

  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  const fs::path dir = secure_runtime_dir(data_dir.value());
  const std::uint64_t n = BATCH_SEQ.fetch_add(1);
  const std::string stem = std::string(kBatchFilePrefix) + std::to_string(n);
  // From the first byte written, every way out deletes both files (and ends the core).
  ProbeChildGuard guard(dir / (stem + ".json"), dir / (stem + ".log"));
  if (auto written = write_file(guard.config_path, to_compact(config)); !written.ok())
    return Error{written.error()};

  auto core_path = stage_sing_box(app);
  if (!core_path.ok()) return Error{core_path.error()};

  Targets targets;
  for (Target& target : batch.targets) {
    targets.emplace_back(target.node_id, target.reservation.port());
    target.reservation.release();
  }
  if (auto created = truncate_file(*guard.log_path); !created.ok()) return Error{created.error()};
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

  // A failed exit query is ignored here; the probes then tell.
  (void)wait_for_core_port(*guard.child, targets.front().second, kBatchReadiness);
  auto ended = guard.child->try_wait();
  if (ended.ok() && ended.value()) {
    settle_all_unmeasured(app, request, targets, results);
    return results;
  }

  probe_targets(app, request, targets, settings, results);
  guard.release();
  return results;
}

}  // namespace mivra
