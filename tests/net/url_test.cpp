/*
 * Checks parseUrl against a table of URLs by comparing each stored field and the derived
 * hostname(), port(), escapedPath() and text(). It then checks that malformed input gives a failed
 * result whose message quotes the whole input and names the bad part. A result is true on success,
 * and error().message() explains a failure.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace wendlo::net {
namespace {

TEST(Url, SplitsAuthorityPathQueryAndFragment) {
  struct Case {
    std::string text, scheme, host, hostname, port, path, escapedPath, fragment, asText;
    bool hasUser, hasQuery;
  };
  // The cases cover a decoded path and fragment while escapedPath() keeps the source escape, and a
  // bracketed host whose zone stays escaped. They also cover user info and a bare trailing '?',
  // both of which text() leaves out, a non-ASCII path escaped again as its UTF-8 bytes, and a
  // string with no scheme kept whole as a relative path.
  const Case cases[] = {
      {"wss://Relay.Example:8443/a%20b/c?x=1#t%41k", "wss", "Relay.Example:8443", "Relay.Example", "8443", "/a b/c",
       "/a%20b/c", "tAk", "wss://Relay.Example:8443/a%20b/c?x=1#tAk", false, true},
      {"ws://[fe80::1%25en0]:80", "ws", "[fe80::1%25en0]:80", "fe80::1%25en0", "80", "", "", "",
       "ws://[fe80::1%25en0]:80", false, false},
      {"ws://u:p@host:/p?", "ws", "host:", "host", "", "/p", "/p", "", "ws://u:p@host:/p", true, true},
      {"ws://host/é", "ws", "host", "host", "", "/é", "/%C3%A9", "", "ws://host/%C3%A9", false, false},
      {"relative/path", "", "", "", "", "relative/path", "relative/path", "", "relative/path", false, false},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    // Without a parsed URL the field checks below would read an error result, so the loop stops
    // here with the parser's message.
    ASSERT_TRUE(url) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->hostname(), c.hostname) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->escapedPath(), c.escapedPath) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
    EXPECT_EQ(url->hasUser, c.hasUser) << c.text;
    EXPECT_EQ(url->hasQuery, c.hasQuery) << c.text;
    // text() rebuilds the URL from its parts, so it need not equal the input: user info and an
    // empty query are not written back.
    EXPECT_EQ(url->text(), c.asText) << c.text;
  }
}

TEST(Url, RefusesBrokenStructure) {
  // Each message quotes the full input first and then the part that failed; a %-escape in the host
  // and a DEL character are refused too.
  const std::pair<std::string, std::string> cases[] = {
      {"ws://host/%g1", "parse \"ws://host/%g1\": invalid URL escape \"%g1\""},
      {"ws://host/%4", "parse \"ws://host/%4\": invalid URL escape \"%4\""},
      {"ws://host:8x/", "parse \"ws://host:8x/\": invalid port \":8x\" after host"},
      {"ws://[::1/", "parse \"ws://[::1/\": missing ']' in host"},
      {"ws://[::1]x/", "parse \"ws://[::1]x/\": invalid port \"x\" after host"},
      {"ws://h%41/", "parse \"ws://h%41/\": invalid URL escape \"%41\""},
      {":relay", "parse \":relay\": missing protocol scheme"},
      {std::string("ws://host/\x7f"), std::string("parse \"ws://host/\x7f\": invalid control character in URL")},
  };
  for (const auto& [text, error] : cases) {
    auto url = parseUrl(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().message(), error);
  }
}

}  // namespace
}  // namespace wendlo::net
