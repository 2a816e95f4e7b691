#include "profile/outbound_sanitizer.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"

namespace mivra {
namespace {

// Each case patches a minimal valid outbound (JSON merge patch: null removes a key) and states the
// patch to the minimal expected answer, or the expected error text.
struct SanitizerCase {
  std::string name;
  std::string input_patch;
  bool chain = false;
  std::string output_patch;  // used when `error` is empty
  std::string error;
};

void PrintTo(const SanitizerCase& c, std::ostream* os) { *os << c.input_patch; }

const char kBaseInput[] = R"({"type":"vless","server":"node-a.example.com","server_port":443})";
const char kBaseOutput[] =
    R"({"type":"vless","tag":"proxy","server":"node-a.example.com","server_port":443})";

const std::string kBadAddress = "线路包含无效或非公网服务器地址。";
const std::string kBadProtocol = "不支持或不允许的代理出站协议：";
const std::string kUnsupported = "线路使用了代理核心不支持的设置：";

std::string repeat(char ch, std::size_t n) { return std::string(n, ch); }

std::vector<SanitizerCase> cases() {
  const std::string s253 = repeat('h', 253);
  const std::string s254 = repeat('h', 254);
  return {
      {"MinimalOutbound", "{}", false, "{}", ""},
      // type
      {"TypeTrimmedAndLowerCased", R"({"type":" \u3000VLESS\t"})", false, "{}", ""},
      {"EveryProtocolAllowed", R"({"type":"Hysteria2"})", false, R"({"type":"hysteria2"})", ""},
      {"ShadowsocksAllowed", R"({"type":"shadowsocks"})", false, R"({"type":"shadowsocks"})", ""},
      {"TypeDirectRefused", R"({"type":"direct"})", false, "", kBadProtocol + "direct"},
      {"TypeDnsRefused", R"({"type":" DNS "})", false, "", kBadProtocol + "dns"},
      {"TypeMissing", R"({"type":null})", false, "", kBadProtocol},
      {"TypeNotString", R"({"type":5})", false, "", kBadProtocol},
      // protocol is checked before the server
      {"ProtocolBeforeServer", R"({"type":"wireguard","server":"10.0.0.1"})", false, "",
       kBadProtocol + "wireguard"},
      // server
      {"BracketedIpv6Unbracketed", R"({"server":" [2606:4700::1111] "})", false,
       R"({"server":"2606:4700::1111"})", ""},
      {"DocumentationIpv6Refused", R"({"server":"2001:db8::1"})", false, "", kBadAddress},
      {"Nat64OfLoopbackRefused", R"({"server":"[64:ff9b::127.0.0.1]"})", false, "", kBadAddress},
      {"NumericNameRefused", R"({"server":"0x7f.1"})", false, "", kBadAddress},
      {"WhiteSpaceInsideBracketsRefused", R"({"server":"[ node-a.example.com ]"})", false, "",
       kBadAddress},
      {"UniqueLocalIpv6Refused", R"({"server":"[fd00::1]"})", false, "", kBadAddress},
      {"PrivateIpv4Refused", R"({"server":"10.1.2.3"})", false, "", kBadAddress},
      {"SharedRangeRefused", R"({"server":"100.100.1.1"})", false, "", kBadAddress},
      {"Whole192Dot0Refused", R"({"server":"192.0.9.1"})", false, "", kBadAddress},
      {"MappedPrivateRefused", R"({"server":"::ffff:192.168.1.1"})", false, "", kBadAddress},
      {"AboveSharedAccepted", R"({"server":"100.128.0.1"})", false, R"({"server":"100.128.0.1"})",
       ""},
      {"Above172PrivateAccepted", R"({"server":"172.32.0.1"})", false, R"({"server":"172.32.0.1"})",
       ""},
      {"NameCaseKept", R"({"server":"Node-A.Example.COM"})", false,
       R"({"server":"Node-A.Example.COM"})", ""},
      {"LocalNameRefused", R"({"server":"router.local"})", false, "", kBadAddress},
      {"ServerMissing", R"({"server":null})", false, "", kBadAddress},
      {"ServerNotString", R"({"server":["1.1.1.1"]})", false, "", kBadAddress},
      // port
      {"PortZero", R"({"server_port":0})", false, "", kBadAddress},
      {"Port65536", R"({"server_port":65536})", false, "", kBadAddress},
      {"PortNegative", R"({"server_port":-1})", false, "", kBadAddress},
      {"PortFraction", R"({"server_port":443.5})", false, "", kBadAddress},
      {"PortFloatInteger", R"({"server_port":443.0})", false, "", kBadAddress},
      {"PortText", R"({"server_port":"443"})", false, "", kBadAddress},
      {"PortMissing", R"({"server_port":null})", false, "", kBadAddress},
      {"Port65535", R"({"server_port":65535})", false, R"({"server_port":65535})", ""},
      // tag and detour
      {"ChainExitKeepsDetourWhenChained", R"({"tag":"chain-exit","detour":"chain-entry"})", true,
       R"({"tag":"chain-exit","detour":"chain-entry"})", ""},
      {"ChainExitDropsDetourWhenNotChained", R"({"tag":"chain-exit","detour":"chain-entry"})",
       false, R"({"tag":"chain-exit"})", ""},
      {"ChainEntryNeverDetours", R"({"tag":"chain-entry","detour":"chain-entry"})", true,
       R"({"tag":"chain-entry"})", ""},
      {"OtherDetourDropped", R"({"tag":"chain-exit","detour":"direct"})", true,
       R"({"tag":"chain-exit"})", ""},
      {"OtherTagBecomesProxy", R"({"tag":"direct"})", false, "{}", ""},
      {"TagNotString", R"({"tag":1})", false, "{}", ""},
      // plain strings
      {"Uuid512Kept", R"({"uuid":")" + repeat('u', 512) + R"("})", false,
       R"({"uuid":")" + repeat('u', 512) + R"("})", ""},
      {"Uuid513Dropped", R"({"uuid":")" + repeat('u', 513) + R"("})", false, "{}", ""},
      {"MultiByteCountsBytes",
       R"({"type":"trojan","password":")" + std::string(171, 'x') + "\u00e9" + repeat('y', 340) +
           R"("})",
       false, R"({"type":"trojan"})", ""},  // 513 bytes, 512 scalars
      {"EmptyStringKept", R"({"flow":""})", false, R"({"flow":""})", ""},
      {"StringKeyOfOtherTypeDropped", R"({"uuid":5,"method":true})", false, "{}", ""},
      {"PluginAllowList", R"({"type":"shadowsocks","plugin":"v2ray-plugin","plugin_opts":""})",
       false, R"({"type":"shadowsocks","plugin":"v2ray-plugin","plugin_opts":""})", ""},
      {"PluginNotStringRefusesTheOutbound", R"({"type":"shadowsocks","plugin":5})", false, "",
       kBadProtocol},
      {"EmptyPluginIsNoPlugin", R"({"type":"shadowsocks","plugin":"","plugin_opts":"tls"})", false,
       R"({"type":"shadowsocks"})", ""},
      {"PluginOfAnotherProtocolDropped", R"({"plugin":"kcptun","plugin_opts":"cert=/etc/x"})",
       false, "{}", ""},
      // a setting the core does not implement refuses the outbound: without it the node is broken
      {"OtherPluginRefused", R"({"type":"shadowsocks","plugin":"/bin/sh"})", false, "",
       kUnsupported + "plugin /bin/sh"},
      {"ShadowTlsPluginRefused",
       R"({"type":"shadowsocks","method":"aes-256-gcm","plugin":"shadow-tls"})", false, "",
       kUnsupported + "plugin shadow-tls"},
      {"ShadowsocksMethodRefused", R"({"type":"shadowsocks","method":"bf-cfb"})", false, "",
       kUnsupported + "method bf-cfb"},
      {"ShadowsocksMethodIsCaseSensitive", R"({"type":"shadowsocks","method":"AES-256-GCM"})",
       false, "", kUnsupported + "method AES-256-GCM"},
      {"ShadowsocksLegacyMethodKept", R"({"type":"shadowsocks","method":"rc4-md5"})", false,
       R"({"type":"shadowsocks","method":"rc4-md5"})", ""},
      {"VlessVisionKept", R"({"flow":"xtls-rprx-vision"})", false, R"({"flow":"xtls-rprx-vision"})",
       ""},
      {"VlessSpliceFlowRefused", R"({"flow":"rprx-xtls-splice"})", false, "",
       kUnsupported + "flow rprx-xtls-splice"},
      {"VlessUdp443FlowRefused", R"({"flow":"xtls-rprx-vision-udp443"})", false, "",
       kUnsupported + "flow xtls-rprx-vision-udp443"},
      {"VmessCtrRefused", R"({"type":"vmess","security":"aes-128-ctr"})", false, "",
       kUnsupported + "security aes-128-ctr"},
      {"VmessZeroKept", R"({"type":"vmess","security":"zero"})", false,
       R"({"type":"vmess","security":"zero"})", ""},
      {"TrojanFlowDropped", R"({"type":"trojan","flow":"xtls-rprx-direct"})", false,
       R"({"type":"trojan"})", ""},
      {"KcpTransportRefused", R"({"type":"vmess","transport":{"type":"kcp"}})", false, "",
       kUnsupported + "transport kcp"},
      {"XhttpTransportRefused", R"({"transport":{"type":"XHTTP"}})", false, "",
       kUnsupported + "transport XHTTP"},
      {"TransportOfAnotherProtocolDropped", R"({"type":"hysteria2","transport":{"type":"kcp"}})",
       false, R"({"type":"hysteria2"})", ""},
      {"RefusedOnlyAfterTheServer", R"({"flow":"xtls-rprx-direct","server":"10.0.0.1"})", false, "",
       kBadAddress},
      // numbers and bools
      {"CountsBounded", R"({"type":"hysteria2","up_mbps":100000,"down_mbps":100001})", false,
       R"({"type":"hysteria2","up_mbps":100000})", ""},
      {"CountsAreUnsignedIntegers", R"({"type":"hysteria","up_mbps":-1,"down_mbps":1.5})", false,
       R"({"type":"hysteria"})", ""},
      {"FlagsMustBeBools", R"({"type":"tuic","udp_over_stream":true,"zero_rtt_handshake":"true"})",
       false, R"({"type":"tuic","udp_over_stream":true})", ""},
      {"UdpOverStreamGivesWayToRelayMode",
       R"({"type":"tuic","udp_over_stream":true,"udp_relay_mode":"quic"})", false,
       R"({"type":"tuic","udp_relay_mode":"quic"})", ""},
      {"UnknownKeysDropped",
       R"({"bind_interface":"en0","routing_mark":1,"detour":"chain-entry","domain_strategy":"x"})",
       false, "{}", ""},
      // server_ports
      {"ServerPortsFiltered",
       R"({"type":"hysteria2","server_ports":["1000:2000","x",5,"",")" + repeat('1', 33) +
           R"(","1","2","3","4","5","6","7","8"]})",
       false, R"({"type":"hysteria2","server_ports":["1000:2000","","1","2","3","4","5","6"]})",
       ""},
      {"ServerPortsNoneQualify", R"({"type":"hysteria2","server_ports":["a-b"]})", false,
       R"({"type":"hysteria2"})", ""},
      // obfs
      {"ObfsWithoutPassword", R"({"type":"hysteria2","obfs":{"type":"salamander"}})", false,
       R"({"type":"hysteria2","obfs":{"type":"salamander","password":""}})", ""},
      {"ObfsPasswordNotString", R"({"type":"hysteria2","obfs":{"type":"salamander","password":5}})",
       false, R"({"type":"hysteria2","obfs":{"type":"salamander","password":""}})", ""},
      {"ObfsLongPasswordDropsObfs",
       R"({"type":"hysteria2","obfs":{"type":"salamander","password":")" + repeat('p', 300) +
           R"("}})",
       false, R"({"type":"hysteria2"})", ""},
      {"ObfsLongTypeDropsObfs",
       R"({"type":"hysteria2","obfs":{"type":")" + repeat('t', 33) + R"("}})", false,
       R"({"type":"hysteria2"})", ""},
      {"Hysteria2ObfsStringDropped", R"({"type":"hysteria2","obfs":"o"})", false,
       R"({"type":"hysteria2"})", ""},
      {"HysteriaObfsIsAPassword", R"({"type":"hysteria","obfs":")" + repeat('o', 256) + R"("})",
       false, R"({"type":"hysteria","obfs":")" + repeat('o', 256) + R"("})", ""},
      {"HysteriaLongObfsDropped", R"({"type":"hysteria","obfs":")" + repeat('o', 257) + R"("})",
       false, R"({"type":"hysteria"})", ""},
      {"HysteriaObfsObjectDropped", R"({"type":"hysteria","obfs":{"type":"salamander"}})", false,
       R"({"type":"hysteria"})", ""},
      // each protocol keeps only the keys it reads
      {"VlessDropsKeysOfOthers",
       R"({"password":"p","version":"5","alter_id":0,"server_ports":["1"],"udp_over_stream":true})",
       false, "{}", ""},
      {"ShadowsocksTakesNoTlsOrTransport",
       R"({"type":"shadowsocks","method":"aes-128-gcm","udp_over_stream":true,"tls":{},"transport":{"type":"ws"},"multiplex":{"enabled":true}})",
       false, R"({"type":"shadowsocks","method":"aes-128-gcm","multiplex":{"enabled":true}})", ""},
      {"SocksTakesNoTlsTransportOrMultiplex",
       R"({"type":"socks","version":"5","network":"tcp","tls":{},"transport":{"type":"ws"},"multiplex":{"enabled":true}})",
       false, R"({"type":"socks","version":"5","network":"tcp"})", ""},
      {"TuicTakesNoMultiplexOrTransport",
       R"({"type":"tuic","multiplex":{"enabled":true},"transport":{"type":"quic"},"tls":{}})",
       false, R"({"type":"tuic","tls":{"enabled":true}})", ""},
      {"HttpTakesNoNetwork", R"({"type":"http","network":"tcp","username":"u","tls":{}})", false,
       R"({"type":"http","username":"u","tls":{"enabled":true}})", ""},
      // tls
      {"TlsEmptyObject", R"({"tls":{}})", false, R"({"tls":{"enabled":true}})", ""},
      {"TlsNotObject", R"({"tls":true})", false, "{}", ""},
      {"TlsDisabledKept", R"({"tls":{"enabled":false,"insecure":false}})", false,
       R"({"tls":{"enabled":false}})", ""},
      {"TlsEnabledNonBoolCountsTrue", R"({"tls":{"enabled":0,"insecure":"true"}})", false,
       R"({"tls":{"enabled":true}})", ""},
      {"TlsInsecureTrue", R"({"tls":{"insecure":true}})", false,
       R"({"tls":{"enabled":true,"insecure":true}})", ""},
      {"TlsServerName253", R"({"tls":{"server_name":")" + s253 + R"("}})", false,
       R"({"tls":{"enabled":true,"server_name":")" + s253 + R"("}})", ""},
      {"TlsServerName254Dropped", R"({"tls":{"server_name":")" + s254 + R"("}})", false,
       R"({"tls":{"enabled":true}})", ""},
      {"TlsServerNameEmptyKept", R"({"tls":{"server_name":""}})", false,
       R"({"tls":{"enabled":true,"server_name":""}})", ""},
      {"TlsServerNameWithBlankDropped", R"({"tls":{"server_name":"a\u2003b.com"}})", false,
       R"({"tls":{"enabled":true}})", ""},
      {"TlsServerNameWithSlashDropped", R"({"tls":{"server_name":"a/b"}})", false,
       R"({"tls":{"enabled":true}})", ""},
      {"TlsServerNameWithBackslashDropped", R"({"tls":{"server_name":"a\\b"}})", false,
       R"({"tls":{"enabled":true}})", ""},
      {"TlsAlpnFirstEightNonEmpty",
       R"({"tls":{"alpn":["h2","","a","b","",")" + repeat('x', 33) +
           R"(","c","d",7,"e","f","g"]}})",
       false, R"({"tls":{"enabled":true,"alpn":["h2","a","b","c","d","e","f","g"]}})", ""},
      {"TlsAlpnTenWithTwoEmpty", R"({"tls":{"alpn":["1","","2","3","4","","5","6","7","8"]}})",
       false, R"({"tls":{"enabled":true,"alpn":["1","2","3","4","5","6","7","8"]}})", ""},
      {"TlsAlpnNoneQualify", R"({"tls":{"alpn":[""]}})", false, R"({"tls":{"enabled":true}})", ""},
      {"TlsUtls", R"({"tls":{"utls":{"fingerprint":"chrome","extra":1}}})", false,
       R"({"tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}}})", ""},
      {"TlsUtlsDisabled", R"({"tls":{"utls":{"enabled":false,"fingerprint":"chrome"}}})", false,
       R"({"tls":{"enabled":true,"utls":{"enabled":false,"fingerprint":"chrome"}}})", ""},
      {"TlsUtlsLongFingerprintDropped",
       R"({"tls":{"utls":{"fingerprint":")" + repeat('f', 49) + R"("}}})", false,
       R"({"tls":{"enabled":true}})", ""},
      // the core refuses reality without uTLS: it is switched on, by default as "chrome"
      {"TlsReality", R"({"tls":{"reality":{"public_key":"pk"}}})", false,
       R"({"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"pk","short_id":""},"utls":{"enabled":true,"fingerprint":"chrome"}}})",
       ""},
      {"TlsRealityKeepsItsFingerprint",
       R"({"tls":{"reality":{"public_key":"pk"},"utls":{"enabled":false,"fingerprint":"firefox"}}})",
       false,
       R"({"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"pk","short_id":""},"utls":{"enabled":true,"fingerprint":"firefox"}}})",
       ""},
      {"TlsRealityEmptyFingerprint",
       R"({"tls":{"reality":{"public_key":"pk"},"utls":{"fingerprint":""}}})", false,
       R"({"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"pk","short_id":""},"utls":{"enabled":true,"fingerprint":"chrome"}}})",
       ""},
      {"TlsRealityShortId",
       R"({"tls":{"reality":{"enabled":false,"public_key":"pk","short_id":"ab"}}})", false,
       R"({"tls":{"enabled":true,"reality":{"enabled":false,"public_key":"pk","short_id":"ab"}}})",
       ""},
      {"TlsRealityLongShortIdDropped",
       R"({"tls":{"reality":{"public_key":"pk","short_id":")" + repeat('0', 33) + R"("}}})", false,
       R"({"tls":{"enabled":true}})", ""},
      {"TlsRealityLongKeyDropped",
       R"({"tls":{"reality":{"public_key":")" + repeat('k', 129) + R"("}}})", false,
       R"({"tls":{"enabled":true}})", ""},
      // transport
      {"TransportTypeLowerCased", R"({"transport":{"type":"WS","path":"/p","x":1}})", false,
       R"({"transport":{"type":"ws","path":"/p"}})", ""},
      {"TransportTypeWithBlankRefused", R"({"transport":{"type":" ws"}})", false, "",
       kUnsupported + "transport  ws"},
      {"PlainTcpTransportDropped", R"({"transport":{"type":"tcp"}})", false, "{}", ""},
      {"PlainRawTransportDropped", R"({"transport":{"type":"raw"}})", false, "{}", ""},
      {"TransportWithoutTypeDropped", R"({"transport":{"type":5}})", false, "{}", ""},
      {"TransportFields",
       R"({"transport":{"type":"ws","path":"/p","max_early_data":65536,"early_data_header_name":"Sec-WebSocket-Protocol"}})",
       false,
       R"({"transport":{"type":"ws","path":"/p","max_early_data":65536,"early_data_header_name":"Sec-WebSocket-Protocol"}})",
       ""},
      {"TransportBoundsDropFields",
       R"({"transport":{"type":"ws","path":")" + repeat('p', 513) +
           R"(","max_early_data":65537,"early_data_header_name":")" + repeat('e', 65) + R"("}})",
       false, R"({"transport":{"type":"ws"}})", ""},
      // each transport type keeps only the keys it reads
      {"WsTakesNoHostOrServiceName",
       R"({"transport":{"type":"ws","path":"/p","host":"h.example.com","service_name":"s"}})",
       false, R"({"transport":{"type":"ws","path":"/p"}})", ""},
      {"GrpcTakesOnlyItsServiceName",
       R"({"transport":{"type":"grpc","service_name":"s","path":"/p","host":"h","headers":{"Host":"h"},"max_early_data":1}})",
       false, R"({"transport":{"type":"grpc","service_name":"s"}})", ""},
      {"HttpUpgradeTakesOneHost",
       R"({"transport":{"type":"httpupgrade","host":"h","path":"/p","early_data_header_name":"x"}})",
       false, R"({"transport":{"type":"httpupgrade","host":"h","path":"/p"}})", ""},
      {"HttpUpgradeHostListDropped", R"({"transport":{"type":"httpupgrade","host":["h"]}})", false,
       R"({"transport":{"type":"httpupgrade"}})", ""},
      {"QuicTransportTakesNothingElse",
       R"({"transport":{"type":"quic","path":"/p","service_name":"s"}})", false,
       R"({"transport":{"type":"quic"}})", ""},
      {"TransportHostString", R"({"transport":{"type":"http","host":")" + s253 + R"("}})", false,
       R"({"transport":{"type":"http","host":")" + s253 + R"("}})", ""},
      {"TransportLongHostStringDropped",
       R"({"transport":{"type":"http","host":")" + s254 + R"("}})", false,
       R"({"transport":{"type":"http"}})", ""},
      {"TransportHostArray",
       R"({"transport":{"type":"http","host":[")" + s254 +
           R"(","",1,"a","b","c","d","e","f","g","h"]}})",
       false, R"({"transport":{"type":"http","host":["","a","b","c","d","e","f","g"]}})", ""},
      {"TransportHostArrayNoneQualify", R"({"transport":{"type":"http","host":[1]}})", false,
       R"({"transport":{"type":"http"}})", ""},
      {"TransportHeadersOnlyHost",
       R"({"transport":{"type":"ws","headers":{"Host":"cdn.example.com","User-Agent":"x"}}})",
       false, R"({"transport":{"type":"ws","headers":{"Host":"cdn.example.com"}}})", ""},
      {"TransportHeadersLowerHostDropped",
       R"({"transport":{"type":"ws","headers":{"host":"cdn.example.com"}}})", false,
       R"({"transport":{"type":"ws"}})", ""},
      // multiplex
      {"MultiplexUpperProtocolDroppedEntirely", R"({"multiplex":{"protocol":"SMUX"}})", false, "{}",
       ""},
      {"MultiplexFields",
       R"({"multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4,"min_streams":1025,"max_streams":1024,"padding":"yes","brutal":{}}})",
       false,
       R"({"multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4,"max_streams":1024}})",
       ""},
      {"MultiplexPaddingAlone", R"({"multiplex":{"padding":false}})", false,
       R"({"multiplex":{"padding":false}})", ""},
  };
}

class SanitizerTest : public ::testing::TestWithParam<SanitizerCase> {};

TEST_P(SanitizerTest, Sanitises) {
  const SanitizerCase& c = GetParam();
  Json input = *parse_json(kBaseInput);
  input.merge_patch(*parse_json(c.input_patch));
  const Result<Json> result = sanitize_outbound_value(input, c.chain);
  if (!c.error.empty()) {
    ASSERT_FALSE(result.ok()) << result.value().dump();
    EXPECT_EQ(result.error(), c.error);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error();
  Json expected = *parse_json(kBaseOutput);
  expected.merge_patch(*parse_json(c.output_patch));
  EXPECT_EQ(result.value(), expected) << result.value().dump();
}

INSTANTIATE_TEST_SUITE_P(Table, SanitizerTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The outbound cases the page's sanitiser reads too (ui/test/unit/subscription.test.ts): what both
// refuse, and keys both keep (null: the key is dropped).
TEST(SanitizerSharedCasesTest, AgreesWithThePage) {
  std::ifstream file(MIVRA_SHARED_OUTBOUND_CASES);
  const Json cases = Json::parse(file).at("outbounds");
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    const Result<Json> result = sanitize_outbound_value(c.at("input"), false);
    ASSERT_EQ(result.ok(), c.at("accepted").get<bool>()) << name;
    if (!result.ok() || !c.contains("keeps")) continue;
    for (const auto& [key, value] : c.at("keeps").items()) {
      if (value.is_null()) {
        EXPECT_FALSE(result.value().contains(key)) << name << ": " << key;
      } else {
        EXPECT_EQ(result.value().value(key, Json()), value) << name << ": " << key;
      }
    }
  }
}

// The shared credential cases (the page's parser and the tunnel helper read them too): a user name
// or password holding a control character, or a SOCKS version other than 5, refuses the outbound.
TEST(SanitizerSharedCasesTest, CredentialsAndSocksVersion) {
  std::ifstream file(MIVRA_SHARED_OUTBOUND_CASES);
  const Json cases = Json::parse(file).at("credentials");
  ASSERT_GT(cases.size(), 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const Result<Json> result = sanitize_outbound_value(c.at("input"), false);
    ASSERT_EQ(result.ok(), c.at("accepted").get<bool>());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), c.at("error").get<std::string>());
      continue;
    }
    for (const char* key : {"username", "password", "version"}) {
      EXPECT_EQ(result.value().value(key, Json()), c.at("input").value(key, Json())) << key;
    }
  }
}

// The shared table of shadowsocks plugin options (the tunnel helper's tests read it too): each
// case names what the sanitiser keeps of the plugin's members, or that it refuses the outbound.
TEST(SanitizerPluginTest, KeepsOnlyThePluginOptionsThatChooseModeHostPathTlsAndMultiplexing) {
  const auto text = read_file(std::filesystem::path(MIVRA_SOURCE_RESOURCES_DIR) /
                              "../lib/profile/testdata/plugin-options.json");
  ASSERT_TRUE(text.ok()) << text.error();
  const auto cases = parse_json(text.value());
  ASSERT_TRUE(cases && cases->size() > 30);
  for (const Json& c : *cases) {
    SCOPED_TRACE(c.dump());
    Json input = *parse_json(R"({"type":"shadowsocks","server":"node-a.example.com",)"
                             R"("server_port":8388,"method":"aes-128-gcm","password":"p"})");
    for (const char* key : {"plugin", "plugin_opts"}) {
      if (c.contains(key)) input[key] = c[key];
    }
    const Result<Json> result = sanitize_outbound_value(input, false);
    if (c["sanitiser"] == "refuses the outbound") {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kUnsupported + "plugin " + c["plugin"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    Json kept = Json::object();
    for (const char* key : {"plugin", "plugin_opts"}) {
      if (result.value().contains(key)) kept[key] = result.value()[key];
    }
    EXPECT_EQ(kept, c["sanitiser"]);
    // What is kept comes back unchanged from a second round.
    const Result<Json> again = sanitize_outbound_value(result.value(), false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), result.value());
  }
}

TEST(SanitizerShapeTest, NonObjectsRefused) {
  for (const char* text : {"[]", "\"vless\"", "null", "443", "true"}) {
    const auto result = sanitize_outbound_value(*parse_json(text), false);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error(), "线路出站配置格式无效。");
  }
}

TEST(SanitizerShapeTest, WritesKeysInLexicographicOrder) {
  const auto result = sanitize_outbound_value(
      *parse_json(R"({"uuid":"u","type":"vmess","server":"a.example.com","server_port":8443,)"
                  R"("tls":{"server_name":"a.example.com","enabled":true}})"),
      false);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(to_compact(result.value()),
            R"({"server":"a.example.com","server_port":8443,"tag":"proxy",)"
            R"("tls":{"enabled":true,"server_name":"a.example.com"},"type":"vmess","uuid":"u"})");
}

}  // namespace
}  // namespace mivra
