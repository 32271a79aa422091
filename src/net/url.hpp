#pragma once
// URLs in RFC 3986 reference syntax, split into their parts, with the path and fragment
// percent-decoded. Control characters are refused anywhere; other characters are let
// through (a space in a path parses) so that callers can refuse them with their own
// texts. Strict about structure: escapes, port digits, brackets, no escapes in a host name.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace wendlo::net {

struct Url {
  std::string scheme;    // as written; empty for a relative reference
  bool hasUser = false;  // user information before "@" in the authority
  std::string userInfo;  // as written
  std::string host;      // host and optional ":port", an IPv6 literal in brackets
  std::string rawPath;   // as written, escapes kept
  std::string path;      // percent-decoded
  bool hasQuery = false;
  std::string rawQuery;  // as written
  std::string fragment;  // percent-decoded; empty when absent

  // The host without port; an IPv6 literal without brackets.
  std::string hostname() const;
  // The digits after the host's colon, possibly empty.
  std::string port() const;
  // The path as written when that is a valid encoding of `path`, else `path` escaped.
  std::string escapedPath() const;
  // scheme "://" [user "@"] host escaped-path ["?" query] ["#" escaped fragment];
  // an empty query and an empty fragment are left out.
  std::string text() const;
};

// Errors: "invalid control character in URL", "missing protocol scheme", "invalid URL
// escape \"%..\"", "invalid port \":..\" after host", "missing ']' in host", each after
// "parse \"TEXT\": ".
Result<Url> parseUrl(std::string_view text);

}  // namespace wendlo::net
