#include "engine/relay/presence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/encoding.hpp"
#include "core/signal.hpp"
#include "net/tcp.hpp"
#include "support/engine_harness.hpp"

namespace wendlo::engine {
namespace {

using namespace std::chrono_literals;
namespace wt = wendlo::testing;

const std::string kToken(40, 't');

// Whether the condition holds within the harness's event wait.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + wt::kEventWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An HTTP server on loopback that records each request's head and answers every one with
// the current canned response, or holds it unanswered.
class PresenceResponder {
 public:
  PresenceResponder() {
    auto listener = net::listenTcp("127.0.0.1", 0);
    if (listener) listener_ = std::move(*listener);
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~PresenceResponder() {
    stop_.close();
    if (listener_) (void)listener_->close();
    if (thread_.joinable()) thread_.join();
  }

  void answer(const std::string& status, const std::string& body) {
    std::lock_guard lock(mu_);
    response_ = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
  }
  void holdUnanswered() {
    std::lock_guard lock(mu_);
    response_.clear();
  }
  std::string relay(const std::string& suffix = "/relay") const {
    return "ws://127.0.0.1:" + std::to_string(listener_ ? listener_->port() : 0) + suffix;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      auto conn = listener_->accept();
      if (!conn) return;
      std::string head;
      uint8_t buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = (*conn)->read(buffer);
        if (!n) break;
        head.append(reinterpret_cast<char*>(buffer), *n);
      }
      std::string response;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
        response = response_;
      }
      if (response.empty()) {
        stop_.wait();  // until the test ends
        return;
      }
      (void)(*conn)->write(asBytes(response));
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  Signal stop_;
  mutable std::mutex mu_;  // guards response_ and requests_
  std::string response_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(Presence, EndpointBesideTheRelay) {
  auto plain = presenceEndpoint("ws://127.0.0.1:9000/custom/path#" + kToken);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->url, "http://127.0.0.1:9000/api/presence");
  EXPECT_EQ(plain->token, kToken);
  auto secure = presenceEndpoint(" Relay.Example.com ");
  ASSERT_TRUE(secure) << secure.error().message();
  EXPECT_EQ(secure->url, "https://Relay.Example.com/api/presence");
  EXPECT_EQ(secure->token, "");
  auto none = fetchOnlineDeviceIDs("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "enter an Internet relay address");
}

TEST(Presence, QueryCarriesOnlyTheTokenAndKeepsValidIDs) {
  PresenceResponder relay;
  relay.answer("200 OK", R"({"online": [" zvk-abcde-fghij-klmnop ", "not-an-id", "ZVK-BBBBB-CCCCC-DDDDDD"], "x": 1})");
  auto ids = fetchOnlineDeviceIDs(relay.relay("/custom#" + kToken));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (OnlineSet{"ZVK-ABCDE-FGHIJ-KLMNOP", "ZVK-BBBBB-CCCCC-DDDDDD"}));
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /api/presence HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nX-Zvk-Relay-Token: " + kToken + "\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("X-Zvk-Role"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("X-Zvk-Signature"), std::string::npos) << requests[0];

  struct Case {
    std::string status, body;
    bool ok;
    size_t count;
  };
  const Case cases[] = {
      {"404 Not Found", "no", true, 0},           {"200 OK", "{}", true, 0},
      {"200 OK", R"({"online": null})", true, 0}, {"200 OK", "null", true, 0},
      {"200 OK", "not json", false, 0},           {"200 OK", R"({"online": "ZVK-BBBBB-CCCCC-DDDDDD"})", false, 0},
      {"200 OK", R"({"online": [7]})", false, 0},
  };
  for (const auto& c : cases) {
    relay.answer(c.status, c.body);
    auto got = fetchOnlineDeviceIDs(relay.relay());
    EXPECT_EQ(got.ok(), c.ok) << c.body;
    if (got) {
      EXPECT_EQ(got->size(), c.count) << c.body;
    }
  }
}

class PresencePolling : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigStoreOptions options;
    options.configDir = folder_.path();
    options.keyStore = &keys_;
    auto store = NewConfigStore(options);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    setOnlineIDs({});
  }
  bool waitForUpdates(int n) {
    return eventually([&] { return updates_ >= n; });
  }

  wt::TempFolder folder_;
  wt::MemoryKeyStore keys_;
  std::shared_ptr<ConfigStore> store_;
  std::atomic<int> updates_ = 0;
};

TEST_F(PresencePolling, EachAnswerReplacesTheSetAndFailuresKeepIt) {
  const std::string id = "ZVK-ABCDE-FGHIJ-KLMNOP";
  PresenceResponder relay;
  relay.answer("200 OK", R"({"online": ["zvk-abcde-fghij-klmnop"]})");
  ASSERT_FALSE(store_->SetRelayURL(relay.relay()));
  PresencePoller poller(
      store_, [&] { ++updates_; }, 20ms);
  ASSERT_TRUE(waitForUpdates(1));
  EXPECT_TRUE(deviceIsOnline(id));
  EXPECT_FALSE(deviceIsOnline("zvk-abcde-fghij-klmnop"));  // callers pass normalised IDs

  // An answer that does not decode changes nothing and counts as no update.
  relay.answer("200 OK", "not json");
  const size_t asked = relay.requests().size();
  ASSERT_TRUE(eventually([&] { return relay.requests().size() >= asked + 3; }));
  const int before = updates_;
  EXPECT_TRUE(deviceIsOnline(id));
  relay.answer("404 Not Found", "");
  ASSERT_TRUE(waitForUpdates(before + 1));
  EXPECT_FALSE(deviceIsOnline(id));
}

TEST_F(PresencePolling, WithoutRelayNothingIsAskedAndDestructionIsPromptMidRequest) {
  {
    PresencePoller idle(
        store_, [&] { ++updates_; }, 10ms);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(updates_, 0);

  PresenceResponder relay;
  relay.holdUnanswered();
  ASSERT_FALSE(store_->SetRelayURL(relay.relay()));
  auto poller = std::make_unique<PresencePoller>(store_, [&] { ++updates_; });
  ASSERT_TRUE(eventually([&] { return !relay.requests().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  poller.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(updates_, 0);
}

}  // namespace
}  // namespace wendlo::engine
