/*
 * Builds a RemoteEngine on a config store in a temporary folder, with a memory key store and a
 * fixed host name, and records every pair code the engine reports through its PairCode callback.
 * The tests check that construction already reports one code of three digits, a hyphen and three
 * digits. They also check that GeneratePairCode reports the same code and expiry it returns, and
 * that the callback may itself ask for a new code. The last test checks that destroying the engine
 * ends its tasks well before a ten-second bound.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "support/memory_key_store.hpp"
#include "support/temp_folder.hpp"

namespace wendlo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The engine's tasks run while these tests watch, hence the suite name.
class EnginePairCodeConcurrency : public ::testing::Test {
 protected:
  struct Issued {
    std::string code;
    SystemTime validUntil;
  };

  void SetUp() override {
    // The config directory is built under the temporary folder, so the folder must exist.
    ASSERT_FALSE(root_.empty());
    ConfigStoreOptions options;
    options.configDir = (root_ / "Zarvik" / "Wendlo").string();
    options.keyStore = &keys_;
    options.hostName = [] { return std::string("studio"); };
    auto store = NewConfigStore(options);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = *store;
  }

  EngineCallbacks recordingCallbacks() {
    EngineCallbacks callbacks;
    callbacks.PairCode = [this](const std::string& code, SystemTime validUntil) {
      std::lock_guard lock(mu_);  // guards issued_
      issued_.push_back({code, validUntil});
    };
    return callbacks;
  }

  // Returns a copy, so assertions never read the list while the callback appends to it.
  std::vector<Issued> issued() {
    std::lock_guard lock(mu_);  // guards issued_
    return issued_;
  }

  testing::TempFolder folder_;
  // Members are built in declaration order, so folder_ exists before its path is read here.
  fs::path root_{folder_.path()};
  testing::MemoryKeyStore keys_;
  std::shared_ptr<ConfigStore> store_;
  std::mutex mu_;  // guards issued_
  std::vector<Issued> issued_;
};

TEST_F(EnginePairCodeConcurrency, FirstCodeIsShownDuringConstruction) {
  const auto before = system_clock::now();
  auto engine = RemoteEngine::NewRemoteEngine(store_, recordingCallbacks());
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  // The first code is reported before NewRemoteEngine returns, so it is already recorded here.
  auto codes = issued();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_TRUE(std::regex_match(codes[0].code, std::regex("[0-9]{3}-[0-9]{3}"))) << codes[0].code;
  EXPECT_GT(codes[0].validUntil, before + years{99});
}

TEST_F(EnginePairCodeConcurrency, GeneratePairCodeReportsWhatItReturns) {
  auto engine = RemoteEngine::NewRemoteEngine(store_, recordingCallbacks());
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto next = (*engine)->GeneratePairCode();
  ASSERT_TRUE(next.ok()) << next.error().message();
  auto codes = issued();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[1].code, next->code);
  EXPECT_EQ(codes[1].validUntil, next->validUntil);
}

TEST_F(EnginePairCodeConcurrency, CallbackMayAskForAnotherCode) {
  // The shell's "New code" may run from inside the callback: no pairing lock is held there.
  RemoteEngine* self = nullptr;
  int calls = 0;
  std::string nested;
  EngineCallbacks callbacks;
  callbacks.PairCode = [&](const std::string&, SystemTime) {
    // Only the second report, the one from the explicit call below, nests another request. The
    // first report comes during construction, before self is set.
    if (++calls != 2 || self == nullptr) return;
    auto again = self->GeneratePairCode();
    if (again.ok()) nested = again->code;
  };
  auto engine = RemoteEngine::NewRemoteEngine(store_, callbacks);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  self = engine->get();
  ASSERT_TRUE((*engine)->GeneratePairCode().ok());
  // One call comes from construction, one from the explicit call and one from the nested call.
  EXPECT_EQ(calls, 3);
  // Seven characters is the three digits, hyphen, three digits form.
  EXPECT_EQ(nested.size(), 7u);
}

TEST_F(EnginePairCodeConcurrency, ClosingEndsMaintenanceWithoutWaitingForItsTick) {
  auto engine = RemoteEngine::NewRemoteEngine(store_, recordingCallbacks());
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  const auto start = steady_clock::now();
  engine->reset();  // closes and joins every task, maintenance included
  // Reset destroys the engine; this must return within ten seconds, and no further code may be
  // reported.
  EXPECT_LT(steady_clock::now() - start, seconds{10});
  EXPECT_EQ(issued().size(), 1u);
}

}  // namespace
}  // namespace wendlo::engine
