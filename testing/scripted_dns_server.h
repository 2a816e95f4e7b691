#pragma once
// A DNS server for tests, on UDP in the test's own network: each name gets the IPv4 answers its
// script lists, one per query in turn (the last one again after that), so a test can change what
// a name resolves to between two lookups. AAAA queries of a scripted name get no address; every
// other name does not exist. It counts the A queries each name got.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace mivra::testing {

class ScriptedDnsServer {
 public:
  // Lower-case name (no trailing dot) -> its IPv4 answers, in the order they are given.
  using Script = std::map<std::string, std::vector<std::string>>;

  // Listens on `address` port 53 until destroyed.
  static Result<std::unique_ptr<ScriptedDnsServer>> start(const std::string& address,
                                                          Script script);
  ~ScriptedDnsServer();

  // How many A queries `name` got so far.
  std::size_t queries(const std::string& name) const;

 private:
  ScriptedDnsServer(UniqueFd socket, Script script);
  void serve(const std::stop_token& stop);
  // The answer to one query, or nothing for a message that is not one.
  std::optional<std::string> answer(std::string_view query);

  UniqueFd socket_;
  Script script_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> queries_;
  std::jthread thread_;
};

}  // namespace mivra::testing
