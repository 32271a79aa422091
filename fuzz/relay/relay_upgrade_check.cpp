// What a relay reads from an upgrade before it knows who is asking: the signed headers,
// the request target that goes into the canonical text, the token and the list headers.
// The input is ten fields split at line feeds; a field of a single "~" counts as absent.
// The seed in corpus/relay_upgrade_check/ is a correctly signed host request, so
// mutations reach the signature check and the nonce cache, not only the first refusal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "relay/access_tokens.hpp"
#include "relay/upgrade_check.hpp"

using namespace wendlo::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<std::string_view>> fields;
  while (fields.size() < 10) {
    size_t end = input.find('\n');
    std::string_view field = input.substr(0, end);
    fields.push_back(field == "~" ? std::nullopt : std::optional<std::string_view>(field));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  fields.resize(10);
  const SignedFields signedFields{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
  const std::string_view requestTarget = fields[7].value_or("/relay");

  // The seed's timestamp is 1700000000; a wide window lets mutations past the clock check.
  static NonceCache nonces(1000, std::chrono::seconds(1'000'000'000));
  (void)checkSignedRequest(signedFields, requestTarget, std::chrono::seconds(1'000'000'000), 1700000000, nonces);

  static const AccessTokens tokens = AccessTokens::parse("first-token-0123456789abcdef0123456789\nsecond\n");
  (void)checkAccessToken(tokens, fields[8]);
  (void)targetsPath(requestTarget, "/relay");
  (void)listsToken(fields[9].value_or(""), "zvk-relay-v1");
  return 0;
}
