#include "engine/relay/managed_relay.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_folder.hpp"

namespace wendlo::engine {
namespace {

TEST(ManagedRelay, FileYieldsItsFirstMeaningfulLine) {
  struct Case {
    std::string content, line;
  };
  const Case cases[] = {
      {"wss://relay.example.com\n", "wss://relay.example.com"},
      {"\n  \r\n# the company relay\n  #also a comment\n\t relay.example.com:8443 \r\nsecond\n",
       "relay.example.com:8443"},
      {"first\r", "first"},
      {"# only comments\n\n", ""},
      {"", ""},
      {"not a url\nwss://valid.example.com", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseManagedRelayFile(c.content), c.line) << c.content;
}

class ManagedRelayDiscovery : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = folder_.path() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  testing::TempFolder folder_;
};

TEST_F(ManagedRelayDiscovery, FirstUsableSourceWins) {
  const std::string system = write("system.url", "# admin\nsystem.example.com\n");
  const std::string beside = write("beside.url", "beside.example.com\n");
  const std::string invalidFirst = write("invalid.url", "http://bad.example.com\nwss://later.example.com\n");
  const std::string missing = folder_.path() + "/missing.url";

  struct Case {
    std::optional<std::string> environment;
    std::vector<std::string> files;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"  env.example.com ", {system, beside}, "wss://env.example.com/relay"},
      {"https://env.example.com", {system, beside}, "wss://system.example.com/relay"},
      {"", {system, beside}, "wss://system.example.com/relay"},
      {std::nullopt, {missing, beside}, "wss://beside.example.com/relay"},
      {std::nullopt, {invalidFirst, beside}, "wss://beside.example.com/relay"},
      {std::nullopt, {folder_.path(), beside}, "wss://beside.example.com/relay"},
      {std::nullopt, {missing, invalidFirst}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discoverManagedRelay({c.environment, c.files}), c.found) << c.environment.value_or("(unset)");
  }
}

}  // namespace
}  // namespace wendlo::engine
