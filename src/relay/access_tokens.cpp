/*
 * Loads access tokens from a file, one a line, and checks a presented token against all of them by
 * comparing SHA-256 digests in constant time.
 */
#include "relay/access_tokens.hpp"

#include <fstream>
#include <sstream>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/digest.hpp"

namespace wendlo::relay {

Result<AccessTokens> AccessTokens::load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error("cannot read the token file " + file);
  std::ostringstream content;
  content << in.rdbuf();
  AccessTokens tokens = parse(content.str());
  // A readable file that holds only blank lines and comments fails, so every loaded set has
  // required() true.
  if (!tokens.required()) return Error("the token file " + file + " holds no token");
  return tokens;
}

AccessTokens AccessTokens::parse(std::string_view content) {
  std::vector<std::string> tokens;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = trimSpace(content.substr(0, end));
    content = end == std::string_view::npos ? "" : content.substr(end + 1);
    // '#' is tested after trimming, so an indented "#" line is a comment too.
    if (!line.empty() && line.front() != '#') tokens.emplace_back(line);
  }
  return AccessTokens(std::move(tokens));
}

bool AccessTokens::matches(std::string_view presented) const {
  // Digests have one length, so the comparison never stops early on a length difference.
  const crypto::Digest mine = crypto::sha256(asBytes(presented));
  bool found = false;
  for (const auto& token : tokens_) {
    // The |= has no break, so every token is hashed and compared even after a match.
    found |= crypto::constantTimeEqual(crypto::sha256(asBytes(token)), mine);
  }
  return found;
}

}  // namespace wendlo::relay
