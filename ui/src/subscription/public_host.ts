// Which server hosts a route may name: public IP addresses and well-formed
// public domain names. The same ranges and name rules as the core's own check.

// The first `length` bits of `prefix` (IPv4: 4 bytes, IPv6: 16 bytes).
type Range = [prefix: number[], length: number];

// An IPv6 address written as its eight 16-bit groups (missing groups are zero).
function groups(...pieces: number[]): number[] {
  const bytes: number[] = [];
  for (let i = 0; i < 8; i++) {
    const piece = pieces[i] ?? 0;
    bytes.push(piece >> 8, piece & 0xff);
  }
  return bytes;
}

function contains([prefix, length]: Range, address: number[]): boolean {
  for (let bit = 0; bit < length; bit++) {
    const shift = 7 - (bit % 8);
    if ((((address[bit >> 3] ^ prefix[bit >> 3]) >> shift) & 1) !== 0) return false;
  }
  return true;
}

const NON_PUBLIC_IPV4: Range[] = [
  [[0, 0, 0, 0], 8], // "this network"
  [[10, 0, 0, 0], 8], // private
  [[127, 0, 0, 0], 8], // loopback
  [[224, 0, 0, 0], 3], // multicast and everything above
  [[169, 254, 0, 0], 16], // link-local
  [[100, 64, 0, 0], 10], // shared address space
  [[172, 16, 0, 0], 12], // private
  [[192, 0, 0, 0], 16], // protocol assignments and documentation, the whole /16
  [[192, 168, 0, 0], 16], // private
  [[192, 88, 99, 0], 24], // 6to4 relay anycast
  [[198, 18, 0, 0], 15], // benchmarking
  [[198, 51, 0, 0], 16], // documentation, the whole /16
  [[203, 0, 0, 0], 16], // documentation, the whole /16
];

const NON_PUBLIC_IPV6: Range[] = [
  [groups(0xfc00), 7], // unique local
  [groups(0xfe80), 10], // link-local
  [groups(0xfec0), 10], // site-local
  [groups(0xff00), 8], // multicast
  [groups(0x0100), 64], // discard
  [groups(0x2001, 0x0db8), 32], // documentation
];

const LAST_32_BITS = [12, 13, 14, 15];

// IPv6 ranges whose addresses lead to an IPv4 address, and the byte offsets of
// its four octets. An address in several of them (the local-use NAT64 prefix
// may be split at any of its lengths) must be public by every reading.
const IPV4_CARRYING_IPV6: [range: Range, octetsAt: number[]][] = [
  [[groups(), 96], LAST_32_BITS], // IPv4-compatible, :: and ::1 included
  [[groups(0, 0, 0, 0, 0, 0xffff), 96], LAST_32_BITS], // IPv4-mapped
  [[groups(0, 0, 0, 0, 0xffff), 96], LAST_32_BITS], // IPv4-translated
  [[groups(0x64, 0xff9b), 96], LAST_32_BITS], // NAT64 well-known prefix
  [
    [groups(0x64, 0xff9b, 1), 48],
    [6, 7, 9, 10],
  ], // NAT64 local use, as a /48
  [
    [groups(0x64, 0xff9b, 1), 48],
    [7, 9, 10, 11],
  ], // ... as a /56
  [
    [groups(0x64, 0xff9b, 1), 48],
    [9, 10, 11, 12],
  ], // ... as a /64
  [[groups(0x64, 0xff9b, 1), 48], LAST_32_BITS], // ... as a /96
  [
    [groups(0x2002), 16],
    [2, 3, 4, 5],
  ], // 6to4
];

const isPublicIPv4 = (address: number[]) => !NON_PUBLIC_IPV4.some((range) => contains(range, address));

function isPublicIPv6(address: number[]): boolean {
  for (const [range, octetsAt] of IPV4_CARRYING_IPV6) {
    if (contains(range, address) && !isPublicIPv4(octetsAt.map((i) => address[i]))) return false;
  }
  return !NON_PUBLIC_IPV6.some((range) => contains(range, address));
}

const isDigit = (c: string | undefined) => c !== undefined && c >= "0" && c <= "9";
const isHex = (c: string | undefined) => c !== undefined && /^[0-9a-f]$/i.test(c);

// An IPv6 address (without brackets) read as the URL standard reads it: its
// eight 16-bit pieces, or null.
export function parseIPv6(input: string): number[] | null {
  const address = [0, 0, 0, 0, 0, 0, 0, 0];
  let pieceIndex = 0;
  let compress: number | null = null;
  let p = 0;
  if (input[p] === ":") {
    if (input[p + 1] !== ":") return null;
    p += 2;
    compress = ++pieceIndex;
  }
  while (p < input.length) {
    if (pieceIndex === 8) return null;
    if (input[p] === ":") {
      if (compress !== null) return null;
      p++;
      compress = ++pieceIndex;
      continue;
    }
    let value = 0;
    let length = 0;
    while (length < 4 && isHex(input[p])) {
      value = value * 16 + parseInt(input[p], 16);
      p++;
      length++;
    }
    if (input[p] === ".") {
      // An embedded IPv4 address fills the last two pieces.
      if (length === 0 || pieceIndex > 6) return null;
      p -= length;
      let numbersSeen = 0;
      while (p < input.length) {
        if (numbersSeen > 0) {
          if (input[p] !== "." || numbersSeen === 4) return null;
          p++;
        }
        if (!isDigit(input[p])) return null;
        let ipv4Piece: number | null = null;
        while (isDigit(input[p])) {
          const digit = Number(input[p]);
          if (ipv4Piece === 0) return null;
          ipv4Piece = ipv4Piece === null ? digit : ipv4Piece * 10 + digit;
          if (ipv4Piece > 255) return null;
          p++;
        }
        address[pieceIndex] = address[pieceIndex] * 0x100 + (ipv4Piece as number);
        numbersSeen++;
        if (numbersSeen === 2 || numbersSeen === 4) pieceIndex++;
      }
      if (numbersSeen !== 4) return null;
      break;
    }
    if (input[p] === ":") {
      p++;
      if (p === input.length) return null;
    } else if (p < input.length) {
      return null;
    }
    address[pieceIndex++] = value;
  }
  if (compress !== null) {
    let swaps = pieceIndex - compress;
    pieceIndex = 7;
    while (pieceIndex !== 0 && swaps > 0) {
      const other = compress + swaps - 1;
      [address[pieceIndex], address[other]] = [address[other], address[pieceIndex]];
      pieceIndex--;
      swaps--;
    }
  } else if (pieceIndex !== 8) {
    return null;
  }
  return address;
}

// The standard text form: lower case, the first longest run of two or more
// zero pieces written as "::".
export function serializeIPv6(pieces: number[]): string {
  let compress = -1;
  let best = 1;
  for (let i = 0; i < 8;) {
    let j = i;
    while (j < 8 && pieces[j] === 0) j++;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j === i ? i + 1 : j;
  }
  const hex = (part: number[]) => part.map((piece) => piece.toString(16)).join(":");
  if (compress < 0) return hex(pieces);
  return `${hex(pieces.slice(0, compress))}::${hex(pieces.slice(compress + best))}`;
}

const IPV4_PART = "(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";
const IPV4 = new RegExp(`^${IPV4_PART}\\.${IPV4_PART}\\.${IPV4_PART}\\.${IPV4_PART}$`);

// An address in its strict text form (four decimal parts 0 to 255 without
// leading zeros, or IPv6 without brackets or zone), as bytes.
function parseIpAddress(text: string): number[] | null {
  const v4 = IPV4.exec(text);
  if (v4) return v4.slice(1).map(Number);
  const v6 = text.includes(":") ? parseIPv6(text) : null;
  return v6 && groups(...v6);
}

// "localhost" and names under ".localhost", ".local" or ".internal", also with
// a trailing dot. Expects lower case.
function isLocalName(host: string): boolean {
  const name = host.replace(/\.+$/, "");
  return name === "localhost" || /\.(localhost|local|internal)$/.test(name);
}

// A last label (a trailing empty one aside) of digits only or "0x" and hex
// digits: a resolver reads the name as an IPv4 number ("127.1", "0x7f.1").
function endsInNumber(host: string): boolean {
  const labels = host.split(".");
  if (labels.length > 1 && labels[labels.length - 1] === "") labels.pop();
  return /^(\d+|0x[0-9a-f]*)$/.test(labels[labels.length - 1]);
}

export function stripBrackets(host: string): string {
  let h = host;
  if (h.startsWith("[")) h = h.slice(1);
  if (h.endsWith("]")) h = h.slice(0, -1);
  return h;
}

export function isPublicEndpointServer(host: string): boolean {
  const h = stripBrackets(String(host).trim()).toLowerCase();
  if (!h || h.length > 253 || /[\s/\\?#@%]/.test(h) || isLocalName(h)) return false;
  const address = parseIpAddress(h);
  if (address) return address.length === 4 ? isPublicIPv4(address) : isPublicIPv6(address);
  if (h.includes(":") || endsInNumber(h)) return false;
  const labels = h.split(".");
  return labels.length >= 2 && labels.every((l) => /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(l));
}
