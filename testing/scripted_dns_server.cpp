#include "testing/scripted_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "base/os_error.h"
#include "base/text.h"

namespace mivra::testing {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kNoError = 0;
constexpr std::uint16_t kNameError = 3;

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

void append_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

// The question's name (lower case, dotted) and where the question ends, or nothing.
std::optional<std::pair<std::string, std::size_t>> question_name(std::string_view query) {
  std::string name;
  std::size_t at = kHeaderSize;
  while (at < query.size()) {
    const auto length = static_cast<unsigned char>(query[at++]);
    if (length == 0) return std::pair{ascii_lower(name), at};
    if (length > 63 || at + length > query.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(query.substr(at, length));
    at += length;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<ScriptedDnsServer>> ScriptedDnsServer::start(const std::string& address,
                                                                    Script script) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Error{"socket: " + last_os_error_text()};
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
    return Error{"not an IPv4 address: " + address};
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
    return Error{"bind " + address + ":53: " + last_os_error_text()};
  return std::unique_ptr<ScriptedDnsServer>(
      new ScriptedDnsServer(std::move(socket), std::move(script)));
}

ScriptedDnsServer::ScriptedDnsServer(UniqueFd socket, Script script)
    : socket_(std::move(socket)),
      script_(std::move(script)),
      thread_([this](const std::stop_token& stop) { serve(stop); }) {}

ScriptedDnsServer::~ScriptedDnsServer() {
  thread_.request_stop();
  thread_.join();
}

std::size_t ScriptedDnsServer::queries(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = queries_.find(name);
  return found == queries_.end() ? 0 : found->second;
}

void ScriptedDnsServer::serve(const std::stop_token& stop) {
  char buffer[512];
  while (!stop.stop_requested()) {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got <= 0) continue;
    if (auto reply = answer(std::string_view(buffer, static_cast<std::size_t>(got)))) {
      (void)::sendto(socket_.get(), reply->data(), reply->size(), 0,
                     reinterpret_cast<sockaddr*>(&from), from_size);
    }
  }
}

std::optional<std::string> ScriptedDnsServer::answer(std::string_view query) {
  if (query.size() < kHeaderSize || read_u16(query, 4) != 1) return std::nullopt;
  const auto question = question_name(query);
  if (!question || question->second + 4 > query.size()) return std::nullopt;
  const auto& [name, name_end] = *question;
  const std::uint16_t type = read_u16(query, name_end);
  const auto scripted = script_.find(name);

  std::optional<std::string> address;
  if (scripted != script_.end() && type == kTypeA && !scripted->second.empty()) {
    std::lock_guard lock(mutex_);
    const std::size_t asked = queries_[name]++;
    address = scripted->second[std::min(asked, scripted->second.size() - 1)];
  }
  std::string reply(query.substr(0, 2));  // the query's id
  append_u16(reply, 0x8180 | (scripted == script_.end() ? kNameError : kNoError));
  append_u16(reply, 1);                // one question
  append_u16(reply, address ? 1 : 0);  // answers
  append_u16(reply, 0);
  append_u16(reply, 0);
  reply.append(query.substr(kHeaderSize, name_end + 4 - kHeaderSize));
  if (address) {
    in_addr bytes{};
    if (::inet_pton(AF_INET, address->c_str(), &bytes) != 1) return std::nullopt;
    append_u16(reply, 0xc00c);  // the question's name
    append_u16(reply, kTypeA);
    append_u16(reply, 1);  // IN
    append_u16(reply, 0);  // TTL: not to be kept
    append_u16(reply, 0);
    append_u16(reply, 4);
    reply.append(reinterpret_cast<const char*>(&bytes), 4);
  }
  return reply;
}

}  // namespace mivra::testing
