#pragma once
// The operator's access tokens. A presented token is compared with every configured
// one in constant time, so neither its position nor its content leaks through timing.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace wendlo::relay {

class AccessTokens {
 public:
  AccessTokens() = default;
  explicit AccessTokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  // One token a line; blank lines and lines starting with "#" are skipped.
  static Result<AccessTokens> load(const std::string& file);
  static AccessTokens parse(std::string_view content);

  bool required() const { return !tokens_.empty(); }
  bool matches(std::string_view presented) const;
  size_t size() const { return tokens_.size(); }

 private:
  std::vector<std::string> tokens_;
};

}  // namespace wendlo::relay
