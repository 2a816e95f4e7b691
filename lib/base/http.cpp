#include "base/http.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/curl_functions.h"
#include "base/os_error.h"
#include "base/text.h"

namespace mivra {

namespace {

constexpr std::size_t kMaxCauses = 4;
constexpr std::size_t kMaxErrorScalars = 320;
// A stop request wakes a fetch at once; the slice only bounds one wait.
constexpr std::chrono::milliseconds kFetchPollSlice{1000};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// curl_multi_* fail when memory or curl itself fails, or when a request's hook calls back into its
// own set; the transfers then fail the same way.
CURLcode multi_failure(CURLMcode mc) {
  return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

curl_slist* to_slist(const CurlFunctions& curl, const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const auto& item : items) list = curl.slist_append(list, item.c_str());
  return list;
}

std::string request_failure(const HttpRequest& request) {
  return "error sending request for url (" + request.url + ")";
}

}  // namespace

std::string request_error(const HttpError& error) {
  std::string joined = error.message;
  for (std::size_t i = 0; i < error.causes.size() && i < kMaxCauses; ++i) {
    joined += "：";
    joined += error.causes[i];
  }
  return cut_scalars(utf8_lossy(joined), kMaxErrorScalars);
}

struct HttpTransfer::State {
  // Null when libcurl could not be loaded; `unavailable` then says why.
  const CurlFunctions* curl = nullptr;
  std::string unavailable;
  CURL* easy = nullptr;
  HttpRequest request;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  bool headers_delivered = false;
  bool headers_refused = false;
  bool body_too_large = false;

  ~State() {
    if (curl == nullptr) return;
    if (easy) curl->easy_cleanup(easy);
    curl->slist_free_all(header_list);
    curl->slist_free_all(resolve_list);
    curl->slist_free_all(connect_to_list);
  }

  // The end of a header block. Interim (1xx) answers and redirects curl is about to follow are
  // not the answer; the first other block is, and the caller's hook sees it before any body.
  bool end_of_headers() {
    long code = 0;
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return true;
    bool followed = request.max_redirects > 0 && code >= 300 && code < 400 && code != 304 &&
                    response.headers.count("location") > 0;
    if (followed || headers_delivered) return true;
    headers_delivered = true;
    if (request.on_headers && !request.on_headers(code, response.headers)) {
      headers_refused = true;
      return false;
    }
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new answer (after an interim one or a followed redirect) replaces the previous one.
      self->response.headers.clear();
      self->response.body.clear();
      return length;
    }
    if (trim_ows(line).empty()) return self->end_of_headers() ? length : 0;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->response.headers[ascii_lower(trim_ows(line.substr(0, colon)))] =
          std::string(trim_ows(line.substr(colon + 1)));
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t length = size * count;
    const auto& cap = self->request.max_body_bytes;
    if (cap && self->response.body.size() + length > *cap) {
      self->body_too_large = true;
      return 0;  // curl stops reading here
    }
    self->response.body.append(data, length);
    return length;
  }
};

HttpTransfer::HttpTransfer(const HttpRequest& request) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.request = request;
  const auto loaded = curl_functions();
  if (!loaded.ok()) {
    s.unavailable = loaded.error();
    return;
  }
  s.curl = loaded.value();
  const CurlFunctions& curl = *s.curl;
  s.easy = curl.easy_init();
  CURL* e = s.easy;
  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // One limit for the whole exchange; curl's own connect limit is longer and never decides.
  curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // An empty proxy switches proxies off entirely, environment variables included; leaving it
  // unset is curl's default handling, which reads them.
  if (request.proxy) {
    curl.easy_setopt(e, CURLOPT_PROXY, request.proxy->c_str());
  } else if (!request.proxy_from_environment) {
    curl.easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (request.proxy_tunnel) curl.easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.max_redirects > 0) {
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  if (request.method == HttpRequest::Method::kHead) curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (!request.user_agent.empty())
    curl.easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (!request.extra_headers.empty()) {
    s.header_list = to_slist(curl, request.extra_headers);
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);
  }
  if (!request.resolve.empty()) {
    s.resolve_list = to_slist(curl, request.resolve);
    curl.easy_setopt(e, CURLOPT_RESOLVE, s.resolve_list);
  }
  if (!request.connect_to.empty()) {
    s.connect_to_list = to_slist(curl, request.connect_to);
    curl.easy_setopt(e, CURLOPT_CONNECT_TO, s.connect_to_list);
  }
  if (request.interface_name)
    curl.easy_setopt(e, CURLOPT_INTERFACE, request.interface_name->c_str());
  if (request.insecure_tls_for_tests) {
    curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, state_.get());
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, state_.get());
}

HttpTransfer::~HttpTransfer() = default;

void* HttpTransfer::curl_handle() const { return state_->easy; }

HttpResult HttpTransfer::finish(int curl_code) {
  State& s = *state_;
  if (s.curl == nullptr) return HttpError{request_failure(s.request), {s.unavailable}};
  const CurlFunctions& curl = *s.curl;
  const auto code = static_cast<CURLcode>(curl_code);
  if (code == CURLE_OK) {
    HttpResponse response = std::move(s.response);
    curl.easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status >= 300 && response.status < 400) {
      if (auto it = response.headers.find("location"); it != response.headers.end())
        response.location = it->second;
    }
    char* text = nullptr;
    if (curl.easy_getinfo(s.easy, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK && text)
      response.effective_url = text;
    text = nullptr;
    if (curl.easy_getinfo(s.easy, CURLINFO_PRIMARY_IP, &text) == CURLE_OK && text && *text)
      response.primary_ip = text;
    return response;
  }

  HttpError error;
  error.message = request_failure(s.request);
  if (s.body_too_large) {
    error.body_too_large = true;
    error.causes.push_back("response body is larger than " +
                           std::to_string(*s.request.max_body_bytes) + " bytes");
    return error;
  }
  if (s.headers_refused) {
    error.body_too_large = true;
    error.causes.push_back("response refused before its body was read");
    return error;
  }
  error.cancelled = code == CURLE_ABORTED_BY_CALLBACK;
  error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  std::string summary = curl.easy_strerror(code);
  error.causes.push_back(summary);
  std::string detail(trim_ows(s.error_buffer));
  if (!detail.empty() && detail != summary) error.causes.push_back(detail);
  long os_errno = 0;
  if (curl.easy_getinfo(s.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
    error.causes.push_back(os_error_text(static_cast<int>(os_errno)));
  return error;
}

struct HttpTransferSet::State {
  struct Entry {
    std::unique_ptr<HttpTransfer> transfer;
    OnDone on_done;
    // A failure of the set's own curl calls that ends this request at the next delivery.
    std::optional<CURLcode> failure;
  };

  const CurlFunctions* curl = nullptr;
  CURLM* multi = nullptr;
  std::map<Id, Entry> entries;
  Id next_id = 1;

  ~State() {
    for (const auto& [id, entry] : entries) curl->multi_remove_handle(multi, easy_of(entry));
    entries.clear();
    curl->multi_cleanup(multi);
  }

  static CURL* easy_of(const Entry& entry) {
    return static_cast<CURL*>(entry.transfer->curl_handle());
  }

  // Hands the request's outcome to its callback; it has left the set by then.
  void end(std::map<Id, Entry>::iterator found, CURLcode code) {
    Entry entry = std::move(found->second);
    entries.erase(found);
    HttpResult outcome = entry.transfer->finish(code);
    curl->multi_remove_handle(multi, easy_of(entry));
    entry.on_done(std::move(outcome));
  }

  // Every request in the set ends with `code` at the next delivery, unless it has failed already.
  void fail_all(CURLcode code) {
    for (auto& [id, entry] : entries) {
      if (!entry.failure) entry.failure = code;
    }
  }

  // Waits at most `slice` for the network, one of curl's timers or a stop request, then moves
  // every request on.
  CURLMcode step(std::chrono::milliseconds slice, const std::stop_token& stop) {
    if (stop.stop_requested()) return CURLM_OK;
    const auto timeout = std::clamp<std::chrono::milliseconds::rep>(
        slice.count(), 0, std::numeric_limits<int>::max());
    CURLMcode code = CURLM_OK;
    {
      std::stop_callback wake(stop, [this] { curl->multi_wakeup(multi); });
      code = curl->multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
    }
    if (code != CURLM_OK || stop.stop_requested()) return code;
    int running = 0;
    return curl->multi_perform(multi, &running);
  }

  // Ends the requests the set failed, then those curl has finished.
  void deliver() {
    std::vector<Id> failed;
    for (const auto& [id, entry] : entries) {
      if (entry.failure) failed.push_back(id);
    }
    for (const Id id : failed) {
      // An earlier callback may have cancelled it.
      if (const auto found = entries.find(id); found != entries.end())
        end(found, *found->second.failure);
    }
    int queued = 0;
    while (CURLMsg* message = curl->multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message lives in the easy handle, which the callback's own changes may free.
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      const auto found = std::find_if(entries.begin(), entries.end(), [easy](const auto& item) {
        return easy_of(item.second) == easy;
      });
      if (found != entries.end()) end(found, code);
    }
  }
};

Result<HttpTransferSet> HttpTransferSet::create() {
  const auto loaded = curl_functions();
  if (!loaded.ok()) return Error{loaded.error()};
  auto state = std::make_unique<State>();
  state->curl = loaded.value();
  state->multi = state->curl->multi_init();
  if (state->multi == nullptr) return Error{"curl_multi_init failed"};
  return HttpTransferSet(std::move(state));
}

HttpTransferSet::HttpTransferSet(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpTransferSet::~HttpTransferSet() = default;
HttpTransferSet::HttpTransferSet(HttpTransferSet&&) noexcept = default;
HttpTransferSet& HttpTransferSet::operator=(HttpTransferSet&&) noexcept = default;

HttpTransferSet::Id HttpTransferSet::add(const HttpRequest& request, OnDone on_done) {
  const Id id = state_->next_id++;
  State::Entry& entry = state_->entries[id];
  entry.transfer = std::make_unique<HttpTransfer>(request);
  entry.on_done = std::move(on_done);
  const CURLMcode added = state_->curl->multi_add_handle(state_->multi, State::easy_of(entry));
  if (added != CURLM_OK) {
    entry.failure = multi_failure(added);
    // The next poll ends it without waiting.
    state_->curl->multi_wakeup(state_->multi);
  }
  return id;
}

void HttpTransferSet::cancel(Id id) {
  const auto found = state_->entries.find(id);
  if (found == state_->entries.end()) return;
  state_->curl->multi_remove_handle(state_->multi, State::easy_of(found->second));
  state_->entries.erase(found);
}

std::size_t HttpTransferSet::running() const { return state_->entries.size(); }

void HttpTransferSet::poll(std::chrono::milliseconds slice, std::stop_token stop) {
  State& s = *state_;
  const CURLMcode code = s.step(slice, stop);
  if (code != CURLM_OK) {
    s.fail_all(multi_failure(code));
  } else if (stop.stop_requested()) {
    s.fail_all(CURLE_ABORTED_BY_CALLBACK);
  }
  // A poll from a request's hook runs inside curl: the poll around it ends the requests.
  if (code != CURLM_RECURSIVE_API_CALL) s.deliver();
}

HttpResult http_fetch(const HttpRequest& request, std::stop_token stop) {
  auto created = HttpTransferSet::create();
  if (!created.ok()) return HttpTransfer(request).finish(CURLE_FAILED_INIT);
  HttpTransferSet& set = created.value();
  std::optional<HttpResult> outcome;
  set.add(request, [&outcome](HttpResult result) { outcome = std::move(result); });
  while (!outcome) set.poll(kFetchPollSlice, stop);
  return std::move(*outcome);
}

}  // namespace mivra
