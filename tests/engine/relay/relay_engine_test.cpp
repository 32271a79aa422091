// Hosting and connecting through a relay, engine against engine in one process. The
// relay is test_relay.py (python3-websockets): it joins whom it is told to, wrongly on
// request, or refuses every upgrade; its event lines carry the time of each attempt.
#include <gtest/gtest.h>

#include <thread>

#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/relay/registration_backoff.hpp"
#include "engine/relay/relay_socket.hpp"
#include "support/child_process.hpp"
#include "support/engine_harness.hpp"
#include "support/test_stream.hpp"

namespace wendlo::engine {
namespace {

namespace wt = wendlo::testing;
using namespace std::chrono_literals;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class TestRelay {
 public:
  explicit TestRelay(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"/usr/bin/python3", WENDLO_SOURCE_DIR "/tests/engine/relay/test_relay.py"});
    auto started = wt::ChildProcess::start(flags);
    if (!started) {
      error_ = started.error().message();
      return;
    }
    process_ = std::move(*started);
    auto line = process_->waitForLine([](const std::string& l) { return startsWith(l, "PORT "); }, 0, wt::kEventWait);
    if (!line) {
      error_ = "the test relay did not start: " + process_->output();
      return;
    }
    port_ = std::stoi(line->first.substr(5));
  }

  const std::string& error() const { return error_; }
  std::string address() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/relay"; }
  // The index of the first event at or after `from` that starts with prefix.
  std::optional<size_t> waitFor(const std::string& prefix, size_t from = 0,
                                std::chrono::milliseconds timeout = wt::kEventWait) {
    auto found = process_->waitForLine([&](const std::string& l) { return startsWith(l, prefix); }, from, timeout);
    if (!found) return std::nullopt;
    return found->second;
  }
  // Waits until n events start with prefix; their monotonic times (seconds).
  std::vector<double> waitForTimes(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      auto at = waitFor(prefix, from, timeout);
      if (!at) break;
      from = *at + 1;
    }
    return times(prefix);
  }
  // The monotonic times (seconds) of the events read so far that start with prefix.
  std::vector<double> times(const std::string& prefix) const {
    std::vector<double> out;
    for (const auto& l : process_->lines()) {
      if (startsWith(l, prefix)) out.push_back(std::stod(l.substr(l.rfind(' ') + 1)));
    }
    return out;
  }
  size_t lineCount() const { return process_->lines().size(); }
  std::string output() const { return process_->output(); }

 private:
  std::unique_ptr<wt::ChildProcess> process_;
  std::string error_;
  int port_ = 0;
};

// One engine with its own folder, key store and the relay as its relay address.
struct Side {
  wt::TempFolder folder;
  wt::MemoryKeyStore keys;
  std::unique_ptr<wt::EngineUnderTest> engine;

  void open(const std::string& name, const std::string& relay) {
    auto opened = wt::EngineUnderTest::open(folder.path(), keys, name);
    ASSERT_TRUE(opened) << opened.error().message();
    engine = std::move(*opened);
    ASSERT_FALSE(engine->store().SetRelayURL(relay));
  }
  wt::EventLog& log() { return engine->log(); }
  std::string id() const { return engine->deviceID(); }
};

std::string ready(const std::string& id) {
  return "host: Ready on the Internet • ID " + id + " • waiting for a trusted device";
}

class RelayEngine : public ::testing::Test {
 protected:
  void start(std::vector<std::string> flags = {}) {
    relay_ = std::make_unique<TestRelay>(std::move(flags));
    ASSERT_EQ(relay_->error(), "");
    ASSERT_NO_FATAL_FAILURE(host_.open("studio-host", relay_->address()));
    ASSERT_NO_FATAL_FAILURE(controller_.open("desk-controller", relay_->address()));
    auto port = wt::freePort();
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // Starts hosting and waits until the host is registered.
  void host(Side& side) {
    const size_t mark = side.log().size();
    ASSERT_FALSE(side.engine->engine().StartListener(port_));
    ASSERT_TRUE(side.log().waitForLine("host: Connecting this computer to the Internet relay…", mark))
        << side.log().dump();
    ASSERT_TRUE(side.log().waitForLine("host: Registering " + side.id() + " on the Internet…", mark));
    ASSERT_TRUE(side.log().waitForLine(ready(side.id()), mark)) << side.log().dump();
  }
  // Waits for the controller's outcome line after mark.
  std::string outcome(size_t mark) {
    auto at = controller_.log().waitFor(
        [](const std::string& l) { return startsWith(l, "client: ") && !startsWith(l, "client: Connecting "); }, mark);
    return at ? controller_.log().lines()[*at] : "(nothing)";
  }

  std::unique_ptr<TestRelay> relay_;
  Side host_;
  Side controller_;
  int port_ = 0;
};

TEST_F(RelayEngine, PairsThroughTheTunnelThenReconnectsByTrust) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(host(host_));
  RemoteEngine& controller = controller_.engine->engine();
  std::string typed = "  " + host_.id() + " ";
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  size_t mark = controller_.log().size();
  size_t hostMark = host_.log().size();
  ASSERT_FALSE(controller.Connect(typed, host_.engine->currentCode()));
  EXPECT_EQ(controller_.log().lines()[mark], "client: Connecting over the Internet to " + host_.id() + "…");
  EXPECT_EQ(outcome(mark), "client: Connected securely over the Internet to studio-host") << controller_.log().dump();
  ASSERT_TRUE(host_.log().waitForLine("host: Internet connection received • authenticating trusted device…", hostMark));
  ASSERT_TRUE(host_.log().waitForLine("host: Connected: desk-controller", hostMark)) << host_.log().dump();
  auto record = controller_.engine->store().FindTrusted(host_.id(), "host");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->LastAddress, host_.id());
  auto seenFrom = host_.engine->store().FindTrusted(controller_.id(), "controller");
  ASSERT_TRUE(seenFrom);
  EXPECT_EQ(seenFrom->LastAddress, "127.0.0.1");  // the relay's address

  // The session ends; the host registers again a second later.
  hostMark = host_.log().size();
  controller.DisconnectClient();
  ASSERT_TRUE(
      host_.log().waitForLine("host: Ready on the Internet • remote session ended • ID " + host_.id(), hostMark))
      << host_.log().dump();
  ASSERT_TRUE(host_.log().waitForLine(ready(host_.id()), hostMark)) << host_.log().dump();

  mark = controller_.log().size();
  ASSERT_FALSE(controller.ConnectTrusted(host_.id()));
  EXPECT_EQ(outcome(mark), "client: Connected securely over the Internet to studio-host") << controller_.log().dump();
  controller.DisconnectClient();
}

TEST_F(RelayEngine, WrongComputerAtTheEndOfTheTunnelIsRefusedBeforeAnyProof) {
  ASSERT_NO_FATAL_FAILURE(start({"--wrong-host"}));
  Side other;
  ASSERT_NO_FATAL_FAILURE(other.open("other-host", relay_->address()));
  ASSERT_NO_FATAL_FAILURE(host(other));
  const std::string otherCode = other.engine->currentCode();
  // The asked-for host is not even registered: the relay can only join the other one.
  const size_t mark = controller_.log().size();
  ASSERT_FALSE(controller_.engine->engine().Connect(host_.id(), otherCode));
  EXPECT_EQ(outcome(mark), "client: Connection blocked: the relay connected to an unexpected computer")
      << controller_.log().dump();
  ASSERT_TRUE(relay_->waitFor("JOIN " + other.id()));
  // No hello reached the other host: nothing admitted, nobody stored, its code unused.
  ASSERT_TRUE(other.log().waitForLine(ready(other.id()), 0));
  EXPECT_EQ(other.log().count("host: Connected"), 0u) << other.log().dump();
  EXPECT_FALSE(other.engine->store().FindTrusted(controller_.id(), "controller"));
  EXPECT_FALSE(controller_.engine->store().FindTrusted(other.id(), "host"));
  EXPECT_EQ(other.engine->currentCode(), otherCode);
}

TEST_F(RelayEngine, RefusingRelayIsRetriedWithGrowingPauses) {
  ASSERT_NO_FATAL_FAILURE(start({"--refuse"}));
  const size_t mark = host_.log().size();
  ASSERT_FALSE(host_.engine->engine().StartListener(port_));
  ASSERT_TRUE(relay_->waitFor("REFUSED", 0, 30s));
  const std::string retry = "host: Internet relay reconnecting: relay handshake failed: 403 Forbidden: forbidden";
  ASSERT_TRUE(host_.log().waitForCount(retry, 4, mark, 30s)) << host_.log().dump();
  const auto attempts = relay_->waitForTimes("REFUSED", 4, 10s);
  ASSERT_GE(attempts.size(), 4u);
  // Each gap is the pause plus one refused attempt on loopback.
  const double pauses[] = {1, 2, 4};
  for (size_t i = 0; i < 3; ++i) {
    const double gap = attempts[i + 1] - attempts[i];
    EXPECT_GE(gap, pauses[i] - 0.05) << "gap " << i;
    EXPECT_LT(gap, pauses[i] + 1.5) << "gap " << i;
  }
  // Switching off during a pause ends the loop: no further attempt, no further line.
  host_.engine->engine().StopListener();
  const size_t after = host_.log().size();
  const size_t tried = relay_->waitForTimes("REFUSED", 5, 1500ms).size();
  EXPECT_EQ(host_.log().size(), after) << host_.log().dump();
  EXPECT_EQ(host_.log().lines()[after - 1], "host: Connections are off");
  // The loop has ended rather than sleeping out its 8-second pause: closing joins it at once.
  const auto closing = std::chrono::steady_clock::now();
  host_.engine->close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  EXPECT_EQ(relay_->waitForTimes("REFUSED", tried + 1, 500ms).size(), tried) << relay_->output();
}

// The loop, the relay connection and StopListener meet on different threads here.
class RelayEngineConcurrency : public RelayEngine {};

TEST_F(RelayEngineConcurrency, SwitchingOffClosesTheRegistrationAtOnceAndSilently) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(host(host_));
  ASSERT_TRUE(relay_->waitFor("REGISTER " + host_.id()));
  const size_t relayMark = relay_->lineCount();
  host_.engine->engine().StopListener();
  ASSERT_TRUE(relay_->waitFor("HOST-CLOSED " + host_.id(), relayMark, 2s)) << relay_->output();
  const size_t after = host_.log().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host_.log().size(), after) << host_.log().dump();
  EXPECT_EQ(host_.log().lines()[after - 1], "host: Connections are off");

  // Hosting again: one new registration, the old one stays closed.
  ASSERT_NO_FATAL_FAILURE(host(host_));
  EXPECT_EQ(relay_->waitForTimes("REGISTER " + host_.id(), 2, wt::kEventWait).size(), 2u);
  EXPECT_EQ(relay_->waitForTimes("HOST-CLOSED " + host_.id(), 2, 500ms).size(), 1u);
}

TEST_F(RelayEngine, ControllerFailuresEndWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(start());
  RemoteEngine& controller = controller_.engine->engine();
  // The relay has no registration for the target and closes the request.
  size_t mark = controller_.log().size();
  ASSERT_FALSE(controller.Connect(host_.id(), "123456"));
  EXPECT_EQ(outcome(mark), "client: Internet connection failed: the relay tunnel did not become ready");

  // A trusted host whose stored identity no longer matches is refused, though TLS inside
  // the tunnel succeeded: the record is the relayed path's only pin.
  ASSERT_NO_FATAL_FAILURE(host(host_));
  ASSERT_FALSE(controller_.engine->store().UpsertTrusted({.ID = host_.id(),
                                                          .Name = "studio-host",
                                                          .Role = "host",
                                                          .PublicKey = host_.engine->store().Snapshot().PublicKey,
                                                          .CertFingerprint = std::string(95, '0')}));
  mark = controller_.log().size();
  ASSERT_FALSE(controller.ConnectTrusted(host_.id()));
  EXPECT_EQ(outcome(mark), "client: connection blocked: trusted host identity changed") << controller_.log().dump();

  // Nothing listens at the relay's address.
  auto unused = wt::freePort();
  ASSERT_TRUE(unused);
  ASSERT_FALSE(controller_.engine->store().SetRelayURL("ws://127.0.0.1:" + std::to_string(*unused) + "/relay"));
  mark = controller_.log().size();
  ASSERT_FALSE(controller.Connect(host_.id(), "123456"));
  const std::string refused = outcome(mark);
  EXPECT_TRUE(
      startsWith(refused, "client: Internet connection failed: could not reach relay server: dial tcp 127.0.0.1:"))
      << refused;

  ASSERT_FALSE(controller_.engine->store().SetRelayURL("https://relay.example"));
  EXPECT_EQ(controller.Connect(host_.id(), "").message(), "the Internet relay must begin with wss:// or ws://");
  ASSERT_FALSE(host_.engine->store().SetRelayURL("https://relay.example"));
  host_.engine->engine().StopListener();
  mark = host_.log().size();
  ASSERT_FALSE(host_.engine->engine().StartListener(port_));
  ASSERT_TRUE(host_.log().waitForLine("host: Internet relay setting is invalid", mark)) << host_.log().dump();
}

TEST(RelaySteps, ReadyLineAndShortErrors) {
  struct Case {
    std::string sent, error;
  };
  const Case cases[] = {
      {"ZVK-RELAY-READY-V1\nextra", ""},
      {"zvk-relay-ready-v1\n", "Internet relay returned an invalid tunnel response"},
      {"ZVK-RELAY-READY-V1\r", "Internet relay returned an invalid tunnel response"},
      {"ZVK-RELAY", "EOF"},
  };
  for (const auto& c : cases) {
    auto pair = wt::makeConnPair({}, {.maxChunk = 4});
    ASSERT_FALSE(pair.b->write({reinterpret_cast<const uint8_t*>(c.sent.data()), c.sent.size()}));
    (void)pair.b->close();
    EXPECT_EQ(waitRelayReady(*pair.a, 0ms).message(), c.error) << c.sent;
  }
  auto silent = wt::makeConnPair();
  EXPECT_TRUE(waitRelayReady(*silent.a, 30ms).is(ErrorKind::Timeout));
  uint8_t byte;
  silent.a->setReadDeadline(net::Clock::now() + 30ms);
  EXPECT_TRUE(silent.a->read({&byte, 1}).error().is(ErrorKind::Timeout));  // the limit was cleared and reset

  const std::string wide = std::string(179, 'a') + "é" + std::string(120, 'b');  // "é" spans bytes 180 and 181
  EXPECT_EQ(shortNetworkError(Error()), "unknown network error");
  EXPECT_EQ(shortNetworkError(Error(" \tconnection refused\n")), "connection refused");
  EXPECT_EQ(shortNetworkError(Error(std::string(300, 'x'))), std::string(180, 'x'));
  EXPECT_EQ(shortNetworkError(Error(wide)), std::string(179, 'a'));

  RegistrationBackoff backoff;
  std::vector<int64_t> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.afterFailure().count());
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  backoff.interrupted();
  EXPECT_EQ(backoff.afterFailure().count(), 2);
  backoff.sessionEnded();
  EXPECT_EQ(backoff.afterFailure().count(), 1);
}

}  // namespace
}  // namespace wendlo::engine
