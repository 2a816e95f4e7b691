/*
 * Exercises removing a saved subscription and reading it back with a refresh of its traffic and
 * expiry figures. Each test runs against its own temporary directory: most write an encrypted
 * record there first, call the command, and then check the answer, the file left on disk, or both.
 * The read tests send their request to a loopback server, so its request count shows whether a
 * refresh took place. That server must be started before the command runs, because starting it
 * also fills in the resolver and connect-to options.
 */
#include "profile/subscription_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/time.h"
#include "profile/vault.h"
#include "testing/fake_app_context.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using testing::ScriptedResponse;
using testing::TempDir;

// The .test domain is reserved, so this name gets an address only from the resolver that serve()
// injects.
constexpr char kUrl[] = "http://sub.example.test/s";

// The id is stored bare here; the state handed to callers carries it with a "direct:" prefix, as
// "new" becomes "direct:new" further down.
Json stored_node(const std::string& id) {
  return Json{{"id", id},
              {"name", id},
              {"region", ""},
              {"proxyTag", "proxy"},
              {"outbounds", Json::array({Json{{"type", "vless"},
                                              {"tag", "proxy"},
                                              {"server", "node.example.test"},
                                              {"server_port", 443}}})}};
}

class SubscriptionCommands : public ::testing::Test {
 protected:
  // Both arguments come from dir_, which is built first only because it is declared before app_.
  SubscriptionCommands() : app_(dir_.path(), dir_.path() / "resources") {}

  std::filesystem::path file() const { return dir_.path() / kSubscriptionFileName; }
  // A failed ASSERT leaves only this helper, so the calling test would carry on without a record.
  void store(const Json& record) { ASSERT_TRUE(encrypted_write(file(), to_compact(record)).ok()); }
  // A record that is absent or cannot be read comes back as a default Json rather than as a
  // failure.
  Json stored() const { return read_subscription_from_dir(dir_.path()).value_or(Json()); }

  TempDir dir_;
  FakeAppContext app_;
};

// ---- remove_subscription ----

struct RemoveCase {
  // The key the running connection reports; nullopt stands for no key at all.
  std::optional<std::string> key;
  bool disconnects;
};
void PrintTo(const RemoveCase& c, std::ostream* out) { *out << c.key.value_or("(none)"); }

class RemoveSubscription : public SubscriptionCommands,
                           public ::testing::WithParamInterface<RemoveCase> {};

// The record holds only node "a", yet a key naming "direct:b" must disconnect too: the decision
// rests on the form of the key, not on the stored nodes. The file has to be gone in both outcomes.
TEST_P(RemoveSubscription, DisconnectsOnlyForImportedNodes) {
  store(Json{{"url", kUrl}, {"nodes", Json::array({stored_node("a")})}});
  OperationLock lock;
  int disconnects = 0;
  RunningConnection connection{[&] { return GetParam().key; },
                               [&] {
                                 ++disconnects;
                                 return Status::success();
                               }};
  Result<Json> got = remove_subscription(app_, lock, connection);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), (Json{{"ok", true}}));
  EXPECT_EQ(disconnects, GetParam().disconnects ? 1 : 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// A key is read as parts joined by "|", and one part starting with "direct:" is enough, so
// "acct|direct:b" disconnects. The prefix must open the part and include the colon: "xdirect:a"
// and "direct" leave the connection alone.
INSTANTIATE_TEST_SUITE_P(
    Subscription, RemoveSubscription,
    ::testing::Values(RemoveCase{"direct:a", true}, RemoveCase{"direct:", true},
                      RemoveCase{"acct|direct:b", true}, RemoveCase{"direct:a|direct:b", true},
                      RemoveCase{"acct", false}, RemoveCase{"acct|", false},
                      RemoveCase{"acct|b", false}, RemoveCase{"xdirect:a", false},
                      RemoveCase{"direct", false}, RemoveCase{std::nullopt, false}));

// Removing what is not there gives the same answer as a real removal, so a repeated request is no
// error.
TEST_F(SubscriptionCommands, RemoveWithoutSubscriptionSucceeds) {
  OperationLock lock;
  RunningConnection connection{[] { return std::optional<std::string>(); },
                               [] { return Status::success(); }};
  Result<Json> got = remove_subscription(app_, lock, connection);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), (Json{{"ok", true}}));
}

// Pins the order of the steps: the disconnect comes before the file is deleted, and its error text
// reaches the caller unchanged. Deleting first would lose the record while the connection is still
// up.
TEST_F(SubscriptionCommands, AFailedDisconnectKeepsTheSubscription) {
  store(Json{{"url", kUrl}});
  OperationLock lock;
  RunningConnection connection{[] { return std::optional<std::string>("direct:a"); },
                               [] { return Status(Error{"停止失败"}); }};
  Result<Json> got = remove_subscription(app_, lock, connection);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "停止失败");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

// The test holds the lock as a running connect would. Neither the key may be read nor the file
// deleted until it is released, otherwise the decision could rest on a key that is about to
// change.
TEST_F(SubscriptionCommands, RemoveWaitsForTheOperationLock) {
  store(Json{{"url", kUrl}});
  OperationLock lock;
  std::atomic<bool> key_read{false};
  RunningConnection connection{[&] {
                                 key_read = true;
                                 return std::optional<std::string>();
                               },
                               [] { return Status::success(); }};
  std::optional<OperationLock::Guard> running_connect(lock.lock());
  std::thread remover([&] { (void)remove_subscription(app_, lock, connection); });
  // The wait can only err towards passing: on a slow machine the thread may not have started yet,
  // but correct code does not fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(key_read.load());
  EXPECT_TRUE(std::filesystem::exists(file()));
  // Releases the lock before the join; the other way round both threads would wait for each other.
  running_connect.reset();
  remover.join();
  EXPECT_TRUE(key_read.load());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// ---- get_subscription ----

class GetSubscription : public SubscriptionCommands {
 protected:
  // The server is started first because its port goes into the connect-to entry. The resolver
  // answers a public address to satisfy the host guard, while the entry with empty host and port
  // sends every connection to the loopback server.
  void serve(LoopbackHttpServer::Handler handler) {
    server_ = std::make_unique<LoopbackHttpServer>(std::move(handler));
    options_.resolver = [](const std::string&, std::uint16_t) {
      return std::optional<std::vector<IpAddress>>({*parse_ip_address("93.184.216.34")});
    };
    options_.connect_to = {"::127.0.0.1:" + std::to_string(server_->port())};
  }
  // An empty string leaves the header out altogether, which differs from sending it with an empty
  // value.
  void serve_figures(const std::string& userinfo) {
    serve([userinfo](const ReceivedRequest&) {
      ScriptedResponse response = ScriptedResponse::text(200, "vless://ignored");
      if (!userinfo.empty()) response.headers.emplace_back("subscription-userinfo", userinfo);
      return response;
    });
  }
  std::size_t request_count() const { return server_->requests().size(); }
  // Both figures are null and there is no userinfoCheckedAt, so this record is due for a refresh
  // as it stands.
  Json saved_record() const {
    return Json{{"url", kUrl},
                {"updatedAt", "2026-01-02T03:04:05Z"},
                {"nodes", Json::array({stored_node("a")})},
                {"traffic", nullptr},
                {"expireAt", nullptr}};
  }

  SubscriptionFetchOptions options_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

TEST_F(GetSubscription, RefreshWritesTheFiguresIntoTheRecord) {
  serve_figures("upload=1; download=2; total=3; expire=1767225600");
  store(saved_record());
  // Taken before the call, so the stored check time can be compared with >= even when the second
  // changes in between.
  const std::uint64_t before = unix_stamp();
  SubscriptionState state = get_subscription(app_, options_);
  EXPECT_EQ(state.traffic, (Json{{"downloadBytes", 2}, {"totalBytes", 3}, {"uploadBytes", 1}}));
  EXPECT_EQ(state.expire_at, 1767225600);
  ASSERT_EQ(request_count(), 1u);

  const Json record = stored();
  EXPECT_EQ(record.at("traffic"), state.traffic);
  EXPECT_EQ(record.at("expireAt"), 1767225600);
  EXPECT_GE(record.at("userinfoCheckedAt").get<std::uint64_t>(), before);
  EXPECT_EQ(record.at("nodes"), saved_record().at("nodes"));  // the content is ignored

  // Both figures known: never fetched again.
  EXPECT_EQ(get_subscription(app_, options_).to_json(), state.to_json());
  EXPECT_EQ(request_count(), 1u);
}

// The check time is written although no figure came back; that is what holds off the second call,
// since traffic and expiry are both still null.
TEST_F(GetSubscription, AnswerWithoutHeaderIsStoredAndNotRetriedForADay) {
  serve_figures("");
  store(saved_record());
  SubscriptionState state = get_subscription(app_, options_);
  EXPECT_TRUE(state.traffic.is_null());
  EXPECT_TRUE(stored().at("userinfoCheckedAt").is_number_unsigned());
  (void)get_subscription(app_, options_);
  EXPECT_EQ(request_count(), 1u);
}

// A 500 leaves the record without a check time, so the second call asks again and the count
// reaches 2.
TEST_F(GetSubscription, AFailedRefreshChangesNothingAndIsRetried) {
  serve([](const ReceivedRequest&) { return ScriptedResponse::text(500, "down"); });
  store(saved_record());
  SubscriptionState state = get_subscription(app_, options_);
  EXPECT_TRUE(state.configured);
  EXPECT_EQ(state.nodes.size(), 1u);
  EXPECT_EQ(stored(), saved_record());
  (void)get_subscription(app_, options_);
  EXPECT_EQ(request_count(), 2u);
}

// The handler runs while get_subscription waits for its answer, so the save falls between its read
// of the record and its write. The fresh figures belong to the replaced record and must be
// dropped: traffic stays null, no check time appears, and the returned state shows the new node.
TEST_F(GetSubscription, NeverOverwritesARecordSavedDuringTheRefresh) {
  serve([this](const ReceivedRequest&) {
    // The user imports again while the figures are on their way.
    Result<SavedSubscription> saved = save_subscription(
        app_, kUrl,
        {Json{{"id", "new"}, {"outbounds", Json::array({stored_node("x")["outbounds"][0]})}}},
        std::nullopt, std::nullopt);
    EXPECT_TRUE(saved.ok());
    ScriptedResponse response = ScriptedResponse::text(200, "");
    response.headers.emplace_back("subscription-userinfo", "upload=1;download=2;total=3;expire=9");
    return response;
  });
  store(saved_record());
  SubscriptionState state = get_subscription(app_, options_);

  const Json record = stored();
  EXPECT_EQ(record.at("nodes").at(0).at("id"), "new");
  EXPECT_TRUE(record.at("traffic").is_null());
  EXPECT_FALSE(record.contains("userinfoCheckedAt"));
  ASSERT_EQ(state.nodes.size(), 1u);
  EXPECT_EQ(state.nodes[0].id, "direct:new");
  EXPECT_TRUE(state.traffic.is_null());
}

// Here the record disappears during the request. Writing the refreshed copy back would undo the
// removal, so the file must stay absent and the state must say not configured.
TEST_F(GetSubscription, NeverResurrectsARecordRemovedDuringTheRefresh) {
  serve([this](const ReceivedRequest&) {
    OperationLock lock;
    RunningConnection idle{[] { return std::optional<std::string>(); },
                           [] { return Status::success(); }};
    EXPECT_TRUE(remove_subscription(app_, lock, idle).ok());
    return ScriptedResponse::text(200, "");
  });
  store(saved_record());
  SubscriptionState state = get_subscription(app_, options_);
  EXPECT_FALSE(state.configured);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

struct RefreshCase {
  std::string name;
  Json changes;  // merged into the saved record; an `age` member becomes userinfoCheckedAt = now -
                 // age
  bool refreshes;
};
void PrintTo(const RefreshCase& c, std::ostream* out) { *out << c.name; }

class RefreshDecision : public GetSubscription,
                        public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshDecision, FollowsTheDailyRule) {
  serve_figures("upload=1;download=2;total=3");
  Json record = saved_record();
  for (const auto& [key, value] : GetParam().changes.items()) {
    if (key == "age") {
      // The stamp is unsigned, so a negative age wraps round to a later time: -1000 gives now +
      // 1000.
      record["userinfoCheckedAt"] = unix_stamp() - value.get<std::int64_t>();
    } else if (value.is_string() && value == "<absent>") {
      record.erase(key);
    } else {
      record[key] = value;
    }
  }
  store(record);
  (void)get_subscription(app_, options_);
  EXPECT_EQ(request_count(), GetParam().refreshes ? 1u : 0u);
}

// One missing figure is enough to ask, but only when the last check is at least 86400 seconds old.
// The 86000 case keeps 400 seconds of slack for a slow run. A check time in the future counts as
// recent, a negative or fractional one as no check at all, and without a text URL there is nothing
// to request.
INSTANTIATE_TEST_SUITE_P(
    Subscription, RefreshDecision,
    ::testing::Values(
        RefreshCase{"BothFiguresKnown",
                    Json{{"traffic", Json{{"uploadBytes", 1}}}, {"expireAt", 5}}, false},
        RefreshCase{"TrafficKnownExpiryMissing",
                    Json{{"traffic", Json{{"uploadBytes", 1}}}, {"expireAt", "<absent>"}}, true},
        RefreshCase{"CheckedADayAgo", Json{{"age", 86400}}, true},
        RefreshCase{"CheckedWithinTheDay", Json{{"age", 86000}}, false},
        RefreshCase{"CheckedInTheFuture", Json{{"age", -1000}}, false},
        RefreshCase{"NegativeCheckTime", Json{{"userinfoCheckedAt", -5}}, true},
        RefreshCase{"FractionalCheckTime", Json{{"userinfoCheckedAt", 1.5}}, true},
        RefreshCase{"UrlNotText", Json{{"url", 7}}, false},
        RefreshCase{"UrlMissing", Json{{"url", "<absent>"}}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(GetSubscription, NoRecordIsNotConfigured) {
  // Started although no request is expected, because request_count() reads from the server.
  serve_figures("");
  EXPECT_FALSE(get_subscription(app_, options_).configured);
  EXPECT_EQ(request_count(), 0u);
}

}  // namespace
}  // namespace mivra
