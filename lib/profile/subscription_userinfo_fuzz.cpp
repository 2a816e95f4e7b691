// Fuzz target for the "subscription-userinfo" header reader. Key case does not matter, later parts
// win whatever came before, an expiry is never 0, and figures written back read as themselves.
#include <algorithm>
#include <string>

#include "profile/subscription_download.h"
#include "testing/fuzz_check.h"

namespace mivra {
namespace {

// Traffic that is absent equals only absent traffic, not traffic whose figures are all zero.
bool same(const SubscriptionUserinfo& a, const SubscriptionUserinfo& b) {
  const auto figures = [](const std::optional<SubscriptionTraffic>& t) {
    return t ? std::optional(std::tuple(t->upload_bytes, t->download_bytes, t->total_bytes))
             : std::nullopt;
  };
  return figures(a.traffic) == figures(b.traffic) && a.expire_at == b.expire_at;
}

// Gives, for example, "upload=1; download=2; total=3; expire=4". Without traffic the text starts
// with "; ", so the reader must accept an empty first part.
std::string written(const SubscriptionUserinfo& info) {
  std::string text;
  if (info.traffic) {
    text += "upload=" + std::to_string(info.traffic->upload_bytes) +
            "; download=" + std::to_string(info.traffic->download_bytes) +
            "; total=" + std::to_string(info.traffic->total_bytes);
  }
  if (info.expire_at) text += "; expire=" + std::to_string(*info.expire_at);
  return text;
}

}  // namespace
}  // namespace mivra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivra;
  const std::string_view text = fuzz::as_text(data, size);
  const SubscriptionUserinfo info = parse_subscription_userinfo(text);
  // An empty optional also compares unequal to 0, so input without an expiry passes.
  fuzz::require(info.expire_at != 0, "an expiry is never 0");

  std::string upper(text);
  // Shifts ASCII letters only, whatever the locale, and leaves other bytes alone.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  fuzz::require(same(parse_subscription_userinfo(upper), info), "key case does not matter");

  fuzz::require(same(parse_subscription_userinfo(written(info)), info),
                "figures written back read as themselves");

  // The leading ";" ends whatever part the input left open. The upper-case key, the blanks around
  // "=" and the plus sign must still read as an upload of 1.
  const SubscriptionUserinfo later =
      parse_subscription_userinfo(std::string(text) + ";UPLOAD = +1;download=2;total=3;expire=4");
  fuzz::require(later.traffic && later.traffic->upload_bytes == 1 &&
                    later.traffic->download_bytes == 2 && later.traffic->total_bytes == 3 &&
                    later.expire_at == 4,
                "later parts win");
  return 0;
}
