// Fuzz target for the public-host checks. A server host that is accepted leads only to public
// addresses however it is read; an address is judged the same in bytes and in text, and an
// IPv4-mapped IPv6 address the same as its IPv4 address.
#include <arpa/inet.h>

#include <cstring>

#include "profile/testing/fuzz_host_oracle.h"
#include "profile/public_host.h"
#include "testing/fuzz_check.h"

namespace mivra {
namespace {

void check_host_text(std::string_view text) {
  if (!is_public_server_host(text)) return;
  const std::string_view host = strip_brackets(trim_white_space(text));
  fuzz::require(!contains_white_space(host) && host.find_first_of("#%/?@\\") == host.npos,
                "an accepted host holds no white space and no URL delimiter");
  fuzz::require(fuzz::host_leads_to_public(text),
                "an accepted host leads only to public addresses");
}

void check_address_bytes(const std::uint8_t* data) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), data, bytes.size());
  const IpAddress v6 = IpAddress::v6(bytes);
  char text[INET6_ADDRSTRLEN];
  fuzz::require(
      is_public_server_host(inet_ntop(AF_INET6, bytes.data(), text, sizeof text)) == is_public(v6),
      "an IPv6 address is judged the same as text");

  const IpAddress v4 = IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  fuzz::require(
      is_public_server_host(inet_ntop(AF_INET, &bytes[12], text, sizeof text)) == is_public(v4),
      "an IPv4 address is judged the same as text");
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  std::memcpy(&mapped[12], &bytes[12], 4);
  fuzz::require(is_public(IpAddress::v6(mapped)) == is_public(v4),
                "an IPv4-mapped address is judged as its IPv4 address");
}

}  // namespace
}  // namespace mivra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivra;
  check_host_text(fuzz::as_text(data, size));
  if (size >= 16) check_address_bytes(data);
  return 0;
}
