/*
 * Splits URL text into scheme, user information, host, raw and decoded path, raw query and decoded
 * fragment, and builds text back from a Url. parseParts cuts in a fixed order: the fragment after
 * the first "#", then a leading scheme, then the query after the first "?", then an authority
 * after "//", and what is left is the path. parseUrl puts the quoted input before any error.
 * Writing back, escapedPath keeps the path as written when it still decodes to the stored path,
 * and otherwise re-escapes it with pathChar, the same character set the check uses.
 */
#include "net/url.hpp"

#include <cstdint>

namespace wendlo::net {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15 for a hex digit in either case, or -1, which unescape and validPathEncoding treat
// as a malformed escape.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that stand for themselves in a path: RFC 3986 unreserved, sub-delims, ":", "@" and "/".
bool pathChar(char c) {
  constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/";
  return isAlpha(c) || isDigit(c) || (c != '\0' && kMarks.find(c) != std::string_view::npos);
}

bool fragmentChar(char c) { return pathChar(c) || c == '?'; }

Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end and "%zz" both fail; the error
    // quotes at most three characters from the "%".
    const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return Error("invalid URL escape \"" + std::string(text.substr(i, std::min<size_t>(3, text.size() - i))) + "\"");
    }
    // For example "%2F" gives 2*16+15 = 47; i then skips the two digits.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Each byte that keep rejects becomes "%" and two upper-case hex digits, so a space (0x20) becomes
// "%20"; a byte above 0x7F is written as its unsigned value.
std::string escape(std::string_view text, bool (*keep)(char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (keep(c)) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<uint8_t>(c);
      out += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return out;
}

// Whether raw uses only characters a path may hold, escapes well formed.
bool validPathEncoding(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // A "%" needs two hex digits after it, so a "%2" at the end fails here.
      if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) return false;
      i += 2;
    } else if (!pathChar(raw[i])) {
      return false;
    }
  }
  return true;
}

// The scheme's length when text begins with one followed by ":", else 0.
size_t schemeLength(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    return c == ':' ? i : 0;
  }
  return 0;
}

Error checkPort(std::string_view port) {
  // port still holds its leading ":" and only the rest must be digits, so ":" alone passes.
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return Error("invalid port \"" + std::string(port) + "\" after host");
  }
  return {};
}

Result<std::string> parseHost(std::string_view host) {
  // For a bracketed literal, only what follows "]" is checked, as an optional ":port"; the text
  // inside the brackets is kept as written.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("invalid port \"" + std::string(rest) + "\" after host");
      if (Error e = checkPort(rest)) return e;
    }
    return std::string(host);
  }
  // Without brackets the last ":" starts the port, so "h:80" checks ":80".
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (Error e = checkPort(host.substr(colon))) return e;
  }
  // A name is used as written; an escape could smuggle in what the name check never saw.
  if (const size_t percent = host.find('%'); percent != std::string_view::npos) {
    return Error("invalid URL escape \"" + std::string(host.substr(percent, 3)) + "\"");
  }
  return std::string(host);
}

Result<Url> parseParts(std::string_view text) {
  // Bytes 0x00 to 0x1F and DEL are refused before any splitting, so no part can hold them.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;
  // The fragment is cut first, so a "?" or "//" after the "#" stays in the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(rest.substr(hash + 1));
    if (!fragment) return fragment.error();
    url.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  // A leading ":" gives a scheme length of 0, and without this check it would pass through as part
  // of the path.
  if (!rest.empty() && rest.front() == ':') return Error("missing protocol scheme");
  if (const size_t length = schemeLength(rest); length > 0) {
    url.scheme = std::string(rest.substr(0, length));
    rest = rest.substr(length + 1);
  }
  // The query is cut before the authority, so in "//h?x/y" the host is "h" and the query is "x/y".
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information, so "a@b@h" gives userInfo "a@b" and host "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUser = true;
      url.userInfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return host.error();
    url.host = std::move(*host);
  }
  // Whatever is left is the path, relative or absolute; rawPath keeps it as written, and it must
  // decode without error.
  url.rawPath = std::string(rest);
  auto path = unescape(rest);
  if (!path) return path.error();
  url.path = std::move(*path);
  return url;
}

}  // namespace

std::string Url::hostname() const {
  // For example, "[::1]:80" gives "::1", "h:80" gives "h", and a host with no colon is returned
  // whole.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

std::string Url::port() const {
  size_t from = 0;
  // Searching for a colon only after "]" keeps the colons inside an IPv6 literal from being read
  // as a port, so "[::1]" gives an empty port.
  if (!host.empty() && host.front() == '[') {
    from = host.find(']');
    if (from == std::string::npos) return {};
  }
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon < from) return {};
  return host.substr(colon + 1);
}

std::string Url::escapedPath() const {
  // Raw text that is well formed and decodes to the current path is returned unchanged, so "%2F"
  // stays "%2F". When path has changed, or the raw text holds a space, the path is escaped afresh,
  // so "a b" becomes "a%20b".
  if (validPathEncoding(rawPath)) {
    if (auto decoded = unescape(rawPath); decoded && *decoded == path) return rawPath;
  }
  return escape(path, pathChar);
}

std::string Url::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // The "//" is written whenever there is a user part, even with an empty host.
  if (!host.empty() || hasUser) {
    out += "//";
    if (hasUser) out += userInfo + "@";
    out += host;
  }
  out += escapedPath();
  // An empty query is dropped even when hasQuery is set, so "x?" comes back as "x".
  if (hasQuery && !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escape(fragment, fragmentChar);
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  auto url = parseParts(text);
  // Every parse error gets the whole input, quoted, put in front of it.
  if (!url) return Error("parse \"" + std::string(text) + "\": " + url.error().message());
  return url;
}

}  // namespace wendlo::net
