/*
 * Downloads a subscription by following redirects itself instead of leaving them to the HTTP
 * layer. check_subscription_host turns a URL into a GuardedUrl, subscription_request pins a
 * request to its addresses, and perform gathers status, headers and body. download_subscription
 * loops over these steps, passing every redirect target through the guard again, and judges the
 * status before the body. The final answer is checked for size and encoding, trimmed, and returned
 * with the figures from its userinfo header.
 */
#include "profile/subscription_download.h"

#include <chrono>
#include <map>

#include "base/http_caps.h"
#include "base/text.h"

namespace mivra {
namespace {

// The tests compare these texts word for word, so a change of wording has to be made there as
// well.
constexpr std::string_view kInvalidUrl = "请输入有效的订阅链接。";
constexpr std::string_view kBadFormat = "订阅链接格式无效，请输入 HTTP 或 HTTPS 地址。";
constexpr std::string_view kNotPublic = "订阅链接必须指向公网服务器。";
constexpr std::string_view kUnresolvable = "无法解析订阅服务器地址。";
constexpr std::string_view kCannotConnect = "无法连接订阅服务器。";
constexpr std::string_view kTooManyRedirects = "订阅链接跳转次数过多或地址无效。";
constexpr std::string_view kBadRedirect = "订阅链接跳转地址无效。";
constexpr std::string_view kReadFailed = "读取订阅内容失败。";
constexpr std::string_view kTooLarge = "订阅文件过大。";
constexpr std::string_view kNotUtf8 = "订阅内容不是有效的 UTF-8 文本。";
constexpr std::string_view kUserinfoHeader = "subscription-userinfo";
// Applies to one request, so a chain of four may take up to 80 seconds, lookups not counted.
constexpr std::chrono::milliseconds kRequestTimeout{20000};

Error error(std::string_view text) { return Error{std::string(text)}; }

// Header values are only used when every byte is a tab or visible ASCII (space included).
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The lookup is exact, so callers pass lower-case names and rely on the received map having
// lower-case keys.
std::optional<std::string> header(const std::map<std::string, std::string>& headers,
                                  std::string_view name) {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// An unsigned decimal 64-bit figure: optional "+", digits only, no overflow.
std::optional<std::uint64_t> parse_figure(std::string_view text) {
  // Only one sign is taken off: "+10" reads as 10, while "+" alone ends up empty and "++1" fails
  // on the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the product itself could wrap. With 1844674407370955161 read
    // so far, a next digit 5 still fits and gives UINT64_MAX, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view strip_leading_boms(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

// What came back for one request. Headers are captured as soon as they arrive, so an answer whose
// body fails (or runs past the cap) is still judged by its status first, as it would be if the
// body were read only after the status.
struct Exchange {
  // Empty when no headers arrived, which the caller reports as a failed connection.
  std::optional<long> status;
  std::map<std::string, std::string> headers;
  HttpResult result;
};

Exchange perform(const GuardedUrl& guarded, const SubscriptionFetchOptions& options) {
  HttpRequest request = subscription_request(guarded, options);
  std::optional<long> status;
  std::map<std::string, std::string> headers;
  // Captures locals by reference, which holds because they outlive the http_fetch call below.
  request.on_headers = [&](long code, const std::map<std::string, std::string>& received) {
    status = code;
    headers = received;
    // A declared length over the cap is refused before any of the body is read.
    return content_length_within(code, received, kMaxSubscriptionBytes);
  };
  HttpResult result = http_fetch(request);
  // On success the result's own status and headers take over; on failure whatever the callback
  // recorded stays in place.
  if (result.ok()) {
    status = result.value().status;
    headers = result.value().headers;
  }
  return Exchange{status, std::move(headers), std::move(result)};
}

}  // namespace

std::optional<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  return resolver_of(system_lookup)(host, port);
}

// Drops the lookup's error text, leaving only "failed"; the guard then reports its own message. An
// empty list passes through as a successful answer.
HostResolver resolver_of(HostLookup lookup) {
  return [lookup = std::move(lookup)](const std::string& host,
                                      std::uint16_t port) -> std::optional<std::vector<IpAddress>> {
    Result<std::vector<IpAddress>> found = lookup(host, port);
    if (!found.ok()) return std::nullopt;
    return std::move(found.value());
  };
}

// The brackets keep the colons of an IPv6 address apart from those that separate host, port and
// address in the entry.
std::string curl_address_text(const IpAddress& address) {
  const std::string text = address_text(address);
  return address.is_v6 ? "[" + text + "]" : text;
}

// Checks run from cheap to costly: syntax, format, local name, and only then a lookup, so a URL
// refused early causes no DNS traffic.
Result<GuardedUrl> check_subscription_host(std::string_view text,
                                           const SubscriptionFetchOptions& options) {
  const UrlParse parsed = parse_url(trim_white_space(text));
  if (!parsed.url) {
    // A URL of a scheme the parser does not handle is still a URL, only of the wrong kind.
    return error(parsed.unsupported_scheme.empty() ? kInvalidUrl : kBadFormat);
  }
  const Url& url = *parsed.url;
  std::string href = url.href();
  // The length is measured on the serialised form, where a space has already grown to "%20".
  if ((url.scheme != "http" && url.scheme != "https") || !url.username.empty() ||
      !url.password.empty() || url.host.empty() || href.size() > kMaxSubscriptionUrlBytes) {
    return error(kBadFormat);
  }

  const std::string host = ascii_lower(strip_brackets(url.host));
  if (is_local_name(host)) return error(kNotPublic);
  const std::uint16_t port = url.port_or_default();

  GuardedUrl guarded{url, std::move(href), host, false, {}};
  // A literal address needs no lookup. One that does not parse back is treated like a private one.
  if (url.host_kind != UrlHostKind::kDomain) {
    const std::optional<IpAddress> literal = parse_ip_address(host);
    if (!literal || !is_public(*literal)) return error(kNotPublic);
    guarded.host_is_ip = true;
    guarded.addresses.push_back({*literal, port});
    return guarded;
  }

  const std::optional<std::vector<IpAddress>> resolved = options.resolver(host, port);
  if (!resolved) return error(kUnresolvable);
  if (resolved->empty()) return error(kNotPublic);
  for (const IpAddress& address : *resolved) {
    if (!is_public(address)) return error(kNotPublic);
    guarded.addresses.push_back({address, port});
  }
  return guarded;
}

Json SubscriptionTraffic::to_json() const {
  return Json{{"downloadBytes", download_bytes},
              {"totalBytes", total_bytes},
              {"uploadBytes", upload_bytes}};
}

SubscriptionUserinfo parse_subscription_userinfo(std::string_view value) {
  std::optional<std::uint64_t> upload, download, total, expire;
  std::size_t start = 0;
  // The bound is inclusive so that an empty value or a trailing ";" gives one last empty part,
  // which is skipped for lack of "=". The start then moves to size + 1 and ends the loop.
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view part = trim_white_space(value.substr(start, end - start));
    start = end + 1;
    // Splits at the first "=", so "upload=1=2" yields the value "1=2", which is no figure.
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = ascii_lower(trim_white_space(part.substr(0, equals)));
    const std::optional<std::uint64_t> figure =
        parse_figure(trim_white_space(part.substr(equals + 1)));
    // A later part replaces an earlier one with the same key, also when it does not parse.
    if (key == "upload") {
      upload = figure;
    } else if (key == "download") {
      download = figure;
    } else if (key == "total") {
      total = figure;
    } else if (key == "expire") {
      // Zero means no expiry and also clears an earlier value: "expire=5;expire=0" yields nothing.
      expire = figure && *figure != 0 ? figure : std::nullopt;
    }
  }
  SubscriptionUserinfo info;
  // All or nothing: with one of the three figures missing, the other two are dropped.
  if (upload && download && total) info.traffic = SubscriptionTraffic{*upload, *download, *total};
  info.expire_at = expire;
  return info;
}

// Missing figures become explicit nulls, so the four keys are present in every answer.
Json FetchedSubscription::to_json() const {
  return Json{{"content", content},
              {"expireAt", userinfo.expire_at ? Json(*userinfo.expire_at) : Json(nullptr)},
              {"traffic", userinfo.traffic ? userinfo.traffic->to_json() : Json(nullptr)},
              {"url", url}};
}

HttpRequest pinned_request(const GuardedUrl& guarded, const SubscriptionFetchOptions& options) {
  HttpRequest request;
  request.method = HttpRequest::Method::kGet;
  request.url = guarded.href;
  // Redirects come back to download_subscription, which guards the target before requesting it. If
  // curl followed them, the new host would be neither checked nor pinned.
  request.max_redirects = 0;
  if (!guarded.host_is_ip) {
    std::string entry = guarded.host + ":" + std::to_string(guarded.url.port_or_default()) + ":";
    for (std::size_t i = 0; i < guarded.addresses.size(); ++i) {
      if (i > 0) entry += ",";
      entry += curl_address_text(guarded.addresses[i].ip);
    }
    request.resolve.push_back(std::move(entry));
  }
  request.connect_to = options.connect_to;
  return request;
}

HttpRequest subscription_request(const GuardedUrl& guarded,
                                 const SubscriptionFetchOptions& options) {
  HttpRequest request = pinned_request(guarded, options);
  request.timeout = kRequestTimeout;
  request.user_agent = std::string(kSubscriptionUserAgent);
  request.max_body_bytes = kMaxSubscriptionBytes;
  return request;
}

Result<FetchedSubscription> download_subscription(std::string_view url,
                                                  const SubscriptionFetchOptions& options) {
  Result<GuardedUrl> guarded = check_subscription_host(url, options);
  if (!guarded.ok()) return Error{guarded.error()};

  for (int request = 1;; ++request) {
    Exchange exchange = perform(guarded.value(), options);
    if (!exchange.status) return error(kCannotConnect);
    const long status = *exchange.status;

    if (status >= 300 && status <= 399) {
      // Tested before the target is looked at: the fourth answer may not be a redirect, whatever
      // its Location says.
      if (request == kMaxSubscriptionRequests) return error(kTooManyRedirects);
      const std::optional<std::string> location = header(exchange.headers, "location");
      if (!location || !is_visible_ascii(*location)) return error(kBadRedirect);
      // A relative target is resolved against the URL that just answered, not the one the user
      // entered.
      const UrlParse next = parse_url(*location, guarded.value().url);
      if (!next.url && next.unsupported_scheme.empty()) return error(kBadRedirect);
      // A target of a scheme the parser does not handle is refused by the guard's format rule.
      guarded = check_subscription_host(next.url ? next.url->href() : *location, options);
      if (!guarded.ok()) return Error{guarded.error()};
      continue;
    }
    if (status < 200 || status > 299) {
      return Error{"订阅服务器返回 HTTP " + std::to_string(status) + "。"};
    }

    FetchedSubscription fetched;
    const std::optional<std::string> userinfo = header(exchange.headers, kUserinfoHeader);
    // An unusable header only costs the figures; the download itself goes on.
    if (userinfo && is_visible_ascii(*userinfo)) {
      fetched.userinfo = parse_subscription_userinfo(*userinfo);
    }
    // Reached only with a 2xx status, so an oversized error page or redirect body does not hide
    // the status.
    if (!exchange.result.ok()) {
      return error(exchange.result.error().body_too_large ? kTooLarge : kReadFailed);
    }
    const std::string& body = exchange.result.value().body;
    // Measures the received body once more, so the cap does not depend on the HTTP layer alone.
    if (body.size() > kMaxSubscriptionBytes) return error(kTooLarge);
    if (!is_valid_utf8(body)) return error(kNotUtf8);
    // Byte order marks go first, because white space behind them is not yet at the front for the
    // trim to find.
    fetched.content = std::string(trim_white_space(strip_leading_boms(body)));
    fetched.url = guarded.value().href;
    return fetched;
  }
}

Result<Json> fetch_subscription(std::string_view url, const SubscriptionFetchOptions& options) {
  Result<FetchedSubscription> fetched = download_subscription(url, options);
  if (!fetched.ok()) return Error{fetched.error()};
  return fetched.value().to_json();
}

}  // namespace mivra
