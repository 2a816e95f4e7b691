#pragma once
// A small libcurl wrapper. Every request has one timeout for the whole exchange (no separate
// connect timeout), and an explicit proxy, explicitly none, or (only when a request asks for it)
// curl's proxy variables of the environment. libcurl is loaded on the first transfer; when it
// cannot be, every request fails with the loader's reason as its cause.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace mivra {

// An HTTP client error as a chain: its own message, then its causes, outermost first
// (e.g. "error sending request for url (https://a.test/)" -> "Couldn't connect to server"
// -> "Connection refused (os error 111)").
struct HttpError {
  std::string message;
  std::vector<std::string> causes;
  bool timed_out = false;
  bool cancelled = false;       // the stop token fired
  bool body_too_large = false;  // the body went past `max_body_bytes`
};

// The messages of the error and at most four causes joined with "：", cut to 320 Unicode scalars.
std::string request_error(const HttpError& error);

struct HttpResponse {
  long status = 0;
  // Header names lower-cased; the last value wins for a repeated name.
  std::map<std::string, std::string> headers;
  std::string body;                     // capped
  std::optional<std::string> location;  // redirect target as sent (not followed)
  std::optional<std::string> effective_url;
  std::optional<std::string> primary_ip;  // the address actually connected to
};

struct HttpRequest {
  enum class Method { kGet, kHead };
  Method method = Method::kGet;
  std::string url;
  std::chrono::milliseconds timeout{30000};  // the whole request
  // "socks5h://127.0.0.1:PORT" or "http://127.0.0.1:PORT"; nothing means no proxy at all, unless
  // `proxy_from_environment` lets curl read http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY.
  std::optional<std::string> proxy;
  bool proxy_from_environment = false;
  // Through an HTTP proxy, ask for a CONNECT tunnel for plain HTTP too (so `connect_to` names
  // the address the proxy connects to, whatever the scheme).
  bool proxy_tunnel = false;
  // 0: redirects are not followed (the 3xx answer and its Location come back).
  long max_redirects = 0;
  std::string user_agent;
  std::vector<std::string> extra_headers;  // "Name: value"
  // Pinned resolution, curl's "HOST:PORT:ADDR[,ADDR]" entries (CURLOPT_RESOLVE).
  std::vector<std::string> resolve;
  // Tests only: curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries (CURLOPT_CONNECT_TO).
  std::vector<std::string> connect_to;
  // Stop reading after this many body bytes + 1 and fail with body_too_large.
  std::optional<std::size_t> max_body_bytes;
  // Called with the status and headers before any body byte is read; returning false aborts
  // (e.g. a Content-Length over a cap). The abort is reported as body_too_large.
  std::function<bool(long status, const std::map<std::string, std::string>& headers)> on_headers;
  // Optional interface name to bind to (CURLOPT_INTERFACE).
  std::optional<std::string> interface_name;
  // Accept any TLS certificate: never set outside tests against loopback servers.
  bool insecure_tls_for_tests = false;
};

class HttpResult {
 public:
  HttpResult(HttpResponse r) : response_(std::move(r)) {}  // NOLINT
  HttpResult(HttpError e) : error_(std::move(e)) {}        // NOLINT
  bool ok() const { return response_.has_value(); }
  const HttpResponse& value() const { return *response_; }
  HttpResponse& value() { return *response_; }
  const HttpError& error() const { return *error_; }

 private:
  std::optional<HttpResponse> response_;
  std::optional<HttpError> error_;
};

// Performs one request on the calling thread. A stop request aborts the transfer promptly.
HttpResult http_fetch(const HttpRequest& request, std::stop_token stop = {});

// One configured curl easy handle, for callers that drive several transfers in one curl multi
// loop (probe races). `finish` turns curl's result code into the same outcome as http_fetch.
class HttpTransfer {
 public:
  explicit HttpTransfer(const HttpRequest& request);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  void* curl_handle() const;  // CURL*
  HttpResult finish(int curl_code);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Several requests driven together on the calling thread (a race, a batch). Each request ends
// once, through its callback, with the outcome http_fetch would give, unless it is cancelled
// first; when the set's own curl calls fail, the requests they concern end with that failure.
// Callbacks run inside `poll` and may add and cancel requests.
class HttpTransferSet {
 public:
  using Id = std::uint64_t;
  using OnDone = std::function<void(HttpResult)>;

  // Fails when libcurl cannot be loaded or cannot make a set (out of memory).
  static Result<HttpTransferSet> create();
  ~HttpTransferSet();
  HttpTransferSet(HttpTransferSet&&) noexcept;
  HttpTransferSet& operator=(HttpTransferSet&&) noexcept;

  Id add(const HttpRequest& request, OnDone on_done);
  // Stops a running request; its callback never runs. A finished or unknown id is ignored.
  void cancel(Id id);
  // The requests still running.
  std::size_t running() const;
  // Waits at most `slice` for the network or one of curl's timers, moves every request on, and
  // runs the callbacks of those that ended. A stop request, even from another thread, ends the
  // wait at once and every request as cancelled.
  void poll(std::chrono::milliseconds slice, std::stop_token stop = {});

 private:
  struct State;
  explicit HttpTransferSet(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mivra
