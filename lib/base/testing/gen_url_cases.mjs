// Records how node's URL parser (the browser-compatible reference) reads each input below.
//   node gen_url_cases.mjs <fixture.json>          write the fixture
//   node gen_url_cases.mjs --check <fixture.json>  exit 1 when the fixture differs from node
import { readFileSync, writeFileSync } from 'node:fs';
import { isIP } from 'node:net';

// [input] or [input, base]
const cases = [
  // scheme and host case, default and explicit ports
  ['HTTP://EXAMPLE.COM'],
  ['https://Example.COM:443/'],
  ['http://example.com:80/a'],
  ['http://example.com:8080/'],
  ['https://example.com:0080/x'],
  ['http://example.com:65535/'],
  ['http://example.com:65536/'],
  ['http://example.com:99999999999999999999/'],
  ['http://example.com:/'],
  ['http://example.com:8a/'],
  ['http://example.com:-1/'],
  ['ws://example.com:80/'],
  ['wss://example.com:443/chat?x'],
  ['ftp://user@example.com:21/file'],
  // blanks, controls, tabs and newlines
  ['  \t HTTPS://example.com/\n '],
  ['\u0000\u001f http://example.com/ \u0001'],
  ['ht\ttp://exa\nmple.com/pa\r\nth?q\t#f\n'],
  // IPv4 number forms
  ['http://127.1/'],
  ['http://0x7f.1/'],
  ['http://2130706433/'],
  ['http://0177.0.0.1/'],
  ['http://0x7F.0.0.1./'],
  ['http://0X7f.000000000000001/'],
  ['http://4294967295/'],
  ['http://4294967296/'],
  ['http://0x100000000/'],
  ['http://1.0x/'],
  ['http://0x/'],
  ['http://192.168.0.257/'],
  ['http://256.0.0.1/'],
  ['http://1.2.3.4.5/'],
  ['http://1.2.3.09/'],
  ['http://08/'],
  ['http://foo.09/'],
  ['http://foo.0x1g/'],
  ['http://1.2.3.4x/'],
  ['http://1.2..3/'],
  ['http://%31%32%37.0.0.1/'],
  ['http://127.0.0.1:8080/'],
  // IPv6
  ['http://[::1]/'],
  ['http://[0:0:0:0:0:0:0:1]:8080/'],
  ['http://[2001:DB8:0:0:1:0:0:1]/'],
  ['http://[1:0:0:2:0:0:0:3]/'],
  ['http://[1:0:0:2:0:0:3:4]/'],
  ['http://[1:0:2:3:4:5:6:7]/'],
  ['http://[::ffff:1.2.3.4]/'],
  ['http://[::ffff:127.0.0.1]:443/'],
  ['http://[::]/'],
  ['http://[0001:0db8::]/'],
  ['http://[1::2::3]/'],
  ['http://[::1/'],
  ['http://[::1]x/'],
  ['http://[::1.2.3]/'],
  ['http://[::1.2.3.04]/'],
  ['http://[::1.2.3.256]/'],
  ['http://[fe80::1%25eth0]/'],
  ['http://[1:2:3:4:5:6:7:8:9]/'],
  ['http://[1:2:3:4:5:6:7::]/'],
  ['http://[12345::]/'],
  ['http://[:1]/'],
  ['http://[1:]/'],
  ['http://[%3A%3A1]/'],
  // international domain names
  ['http://BÜCHER.de/'],
  ['http://例え．テスト/'],
  ['http://例え。テスト/'],
  ['http://ex\u00ADample.com/'],
  ['http://xn--bcher-kva.de/'],
  ['http://XN--BCHER-KVA.de/'],
  ['http://xn--a.com/'],
  ['http://xn--/'],
  ['http://ß.de/'],
  ['http://\u00AD/'],
  ['http://a\u200Db.com/'],
  ['http://\u0627\u0644\u0639\u0631\u0628\u064A\u0629.example/'],
  ['http://\u05D0a.com/'],
  ['http://\u0627b/'],
  ['http://\u05D0-/'],
  ['http://\u05D0\u0661.com/'],
  ['http://\u05D0\u05B0\u05D1/'],
  ['http://\uFF21\uFF22.com/'],
  ['http://%E4%BE%8B.com/'],
  ['http://%80.com/'],
  ['http://a..b/'],
  ['http://-x-.example/'],
  ['http://ab--cd.example/'],
  ['http://xn--zca.xn--bcher-kva.de./'],
  // forbidden and escaped host code points
  ['http://%zz.com/'],
  ['http://%41.com/'],
  ['http://a%2Fb/'],
  ['http://a%00b/'],
  ['http://a b/'],
  ['http://a<b/'],
  ['http://a^b/'],
  ['http://a|b/'],
  ['http://a%b/'],
  ['http://a_b.example/'],
  ['http://a~!$&\'()*+,;=b/'],
  // user information
  ['http://user:pa ss@host/'],
  ['http://us@er:p@ss:w@rd@host/'],
  ['http://:@host/'],
  ['http://user:@host/'],
  ['http://:pass@host/'],
  ['http://@host/'],
  ['http://ü;=[]^|`{}"<>@host/'],
  ['http://a%40b:c%3Ad@host/'],
  ['http://user@/'],
  ['http://a:b@/'],
  ['http://user@host:8080@x/'],
  // backslashes, slashes, dot segments
  ['http:\\\\example.com\\a\\b'],
  ['http:example.com/path'],
  ['http:/example.com/'],
  ['http:///example.com/'],
  ['http:\\/\\//example.com/x'],
  ['http://example.com/a/./b/../c'],
  ['http://example.com/a/%2e%2E/b'],
  ['http://example.com/..'],
  ['http://example.com/a/..'],
  ['http://example.com/a/.?q'],
  ['http://example.com/a/.%2e/'],
  ['http://example.com/a/%2e./b/..%2f/c'],
  ['http://example.com//a//b/'],
  ['http://example.com'],
  ['http://example.com?q'],
  ['http://example.com#f'],
  ['http://example.com:8080?q'],
  // percent-encoding of path, query and fragment
  ['http://example.com/a b/é/%zz/%41?q r=é&\'x\'#f g`<é>'],
  ['http://example.com/{}`^|"<>\'?{}`^|"<>\'#{}`^|"<>\''],
  ['http://example.com/?#'],
  ['http://example.com/p?a#b#c?d'],
  ['http://example.com/\u0001\u007f?\u0001\u007f#\u0001\u007f'],
  ['http://example.com/\uD83D\uDE00?\uD83D\uDE00#\uD83D\uDE00'],
  // missing hosts and other schemes
  ['http://'],
  ['http:///'],
  ['http://:80/'],
  ['https://'],
  ['http://?x'],
  ['file:///etc/passwd'],
  // other schemes: only a malformed authority makes them no URL
  ['foo://a b/'],
  ['foo://a^b/'],
  ['foo://a\\b/'],
  ['foo://[::1/'],
  ['foo://[::1]x/'],
  ['foo://[fe80::1%25eth0]:443'],
  ['foo://a[b]/'],
  ['foo://h:99999/'],
  ['foo://h:8a/'],
  ['foo://u@/'],
  ['foo://:80/'],
  ['foo://u@h:65535/p q'],
  ['foo://[::1]:1/'],
  ['foo://a%b\u0001c/'],
  ['foo://h:/'],
  ['foo://'],
  ['foo:///x'],
  ['foo:a b'],
  ['mailto:a@b.example'],
  ['javascript:alert(1)'],
  ['Localhost:8080'],
  ['example.com'],
  [''],
  ['1http://a/'],
  ['h\u0000ttp://a/'],
  ['//example.com/'],
  // relative references, as in redirects
  ['/b?c', 'https://a.example/x/y?z#f'],
  ['../q', 'http://a/b/c/d'],
  ['//other.example:8080/p', 'https://a/'],
  ['\\\\evil.example\\x', 'http://a/'],
  ['?x', 'http://a/b?q'],
  ['#frag', 'http://a/b?q'],
  ['', 'http://a/b?q#f'],
  ['c', 'http://a:8080/b'],
  ['http:foo', 'http://user@a/b/c'],
  ['https:foo', 'http://a/b/c'],
  ['ftp://x/', 'http://a/'],
  ['mailto:x', 'http://a/'],
  ['../../../..', 'http://a/b/c'],
  ['/\t/x\n.example', 'https://a/'],
];

function record([input, base]) {
  const entry = base === undefined ? { input } : { input, base };
  let url;
  try {
    url = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { ...entry, failure: true };
  }
  const bare = url.hostname.replace(/^\[|\]$/g, '');
  const hostKind = { 4: 'ipv4', 6: 'ipv6' }[isIP(bare)] ?? 'domain';
  return {
    ...entry,
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    hostKind,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
  };
}

const text = JSON.stringify(cases.map(record), null, 2) + '\n';
const args = process.argv.slice(2);
if (args[0] === '--check' && args.length === 2) {
  if (readFileSync(args[1], 'utf8') !== text) {
    console.error(`${args[1]} does not match node ${process.version}; regenerate it with this script`);
    process.exit(1);
  }
} else if (args.length === 1) {
  writeFileSync(args[0], text);
} else {
  console.error('usage: gen_url_cases.mjs [--check] <fixture.json>');
  process.exit(2);
}
