// Hosting under hostile peers on the loopback network: crowds of connections that never
// finish their handshake, hellos that arrive a byte a second, and a process out of
// descriptors. Hosting stays on, descriptors and threads stay bounded, and a real
// controller pairs and streams right after.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "engine/engine.hpp"
#include "engine/session/wire.hpp"
#include "engine/stream/capture.hpp"
#include "engine/stream/stream_session.hpp"
#include "net/tls.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/screen.hpp"
#include "support/engine_harness.hpp"
#include "support/proc_counts.hpp"

namespace wendlo::engine {
namespace {

namespace wt = wendlo::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Host descriptors per connection in its handshake: TCP socket and its wake pair.
constexpr size_t kDescriptorsPerConnection = 3;
// Tasks and descriptors of the engines and the test itself that come and go around the
// measurement (pairing tasks, a session ending, the listener's own).
constexpr size_t kSlack = 12;

// A small screen whose picture changes on every capture, streamed by the real frame loop.
class ChangingScreen final : public platform::Screen {
 public:
  platform::CaptureResult capture(platform::Frame& frame) override {
    frame.width = 64;
    frame.height = 48;
    frame.stride = 4 * frame.width;
    frame.storage.assign(static_cast<size_t>(frame.stride) * frame.height, static_cast<uint8_t>(++seed_));
    frame.data = frame.storage.data();
    return platform::CaptureResult::ok();
  }
  bool waitForChange(std::chrono::milliseconds) override { return true; }
  platform::DrawingNotice* drawingNotice() override { return nullptr; }
  platform::PixelSize displaySize() override { return {64, 48}; }
  bool captureAllowed() override { return true; }
  bool requestCaptureAccess() override { return true; }

 private:
  uint8_t seed_ = 0;  // only under the capture mutex
};

bool connectTo(int fd, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// A plain TCP connection to the loopback port; -1 on failure.
int rawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!connectTo(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TLS 1.3 ClientHello offering the session protocol, as a real client's first flight.
std::vector<uint8_t> clientHello() {
  std::vector<uint8_t> out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* sent = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, sent);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(sent, &data);
  if (n > 0) out.assign(data, data + n);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class HostFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    auto raised = platform::raiseDescriptorLimit();
    ASSERT_TRUE(raised) << raised.error().message();
    std::printf("soft descriptor limit: %llu\n", static_cast<unsigned long long>(*raised));
    auto port = wt::freePort();
    ASSERT_TRUE(port);
    port_ = *port;
    HostMedia media;
    media.screenSize = [] { return std::pair<int64_t, int64_t>{64, 48}; };
    media.frameLoop = [this](std::shared_ptr<framedConn> session, const Signal& stop, StreamStatus status) {
      hostFrameLoop(capture_, session, stop, status);
    };
    auto host = wt::EngineUnderTest::open(hostDir_.path(), hostKeys_, "flooded-host", media);
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
    ASSERT_FALSE(host_->engine().StartListener(port_));
    auto controller = wt::EngineUnderTest::open(controllerDir_.path(), controllerKeys_, "honest-controller");
    ASSERT_TRUE(controller) << controller.error().message();
    controller_ = std::move(*controller);
  }

  void TearDown() override {
    for (int fd : raw_) ::close(fd);
  }

  // How many of the crowd's connections the host has closed.
  size_t closedByHost() const {
    size_t closed = 0;
    for (int fd : raw_) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) ++closed;
    }
    return closed;
  }

  // Hosting is still on, said nothing about stopping, and a real controller pairs with
  // the current code and gets pictures.
  void expectHostingServes() {
    EXPECT_TRUE(host_->engine().IsListening());
    EXPECT_EQ(host_->log().count("host: Listener stopped"), 0u) << host_->log().dump();
    const size_t mark = controller_->log().size();
    ASSERT_FALSE(controller_->engine().Connect("127.0.0.1:" + std::to_string(port_), host_->currentCode()));
    ASSERT_TRUE(controller_->log().waitForLine("client: Connected securely to flooded-host", mark))
        << controller_->log().dump() << host_->log().dump();
    EXPECT_TRUE(waitUntil([&] { return controller_->frames() > 2; }, wt::kEventWait)) << "no pictures";
  }

  // Waits until the host has settled below the bounds: one task per connection in its
  // handshake (two once TLS is up and its writer runs) and three descriptors each.
  void expectBounded(size_t baseFds, size_t baseThreads, size_t ourFds, size_t ourThreads, size_t threadsPerConn) {
    const size_t fdBound = baseFds + ourFds + RemoteEngine::kMaxHandshakes * kDescriptorsPerConnection + kSlack;
    const size_t threadBound = baseThreads + ourThreads + RemoteEngine::kMaxHandshakes * threadsPerConn + kSlack;
    EXPECT_TRUE(waitUntil([&] { return wt::openDescriptors() <= fdBound && wt::liveThreads() <= threadBound; },
                          wt::kEventWait));
    const size_t hostFds = wt::openDescriptors() - baseFds - ourFds;
    const size_t hostThreads = wt::liveThreads() - baseThreads - ourThreads;
    std::printf("host holds %zu descriptors and %zu threads for its pending connections (cap %zu)\n", hostFds,
                hostThreads, RemoteEngine::kMaxHandshakes);
    EXPECT_LE(hostFds, RemoteEngine::kMaxHandshakes * kDescriptorsPerConnection + kSlack);
    EXPECT_LE(hostThreads, RemoteEngine::kMaxHandshakes * threadsPerConn + kSlack);
  }

  ChangingScreen screen_;
  ScreenCapture capture_{screen_};
  wt::TempFolder hostDir_;
  wt::TempFolder controllerDir_;
  wt::MemoryKeyStore hostKeys_;
  wt::MemoryKeyStore controllerKeys_;
  int port_ = 0;
  std::unique_ptr<wt::EngineUnderTest> host_;
  std::unique_ptr<wt::EngineUnderTest> controller_;
  std::vector<int> raw_;  // the crowd's sockets
};

TEST_F(HostFlood, IdleAndHalfTlsConnectionsLeaveRoomForARealController) {
  const size_t baseFds = wt::openDescriptors();
  const size_t baseThreads = wt::liveThreads();
  const std::vector<uint8_t> hello = clientHello();
  ASSERT_FALSE(hello.empty());
  for (int i = 0; i < 300; ++i) {
    const int fd = rawConnect(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    raw_.push_back(fd);
  }
  for (int i = 0; i < 50; ++i) {
    const int fd = rawConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    raw_.push_back(fd);  // never answers the server's flight
  }
  // Each newcomer beyond the cap closed the oldest: the newest kMaxHandshakes stay open.
  EXPECT_TRUE(waitUntil([&] { return closedByHost() >= raw_.size() - RemoteEngine::kMaxHandshakes; }, wt::kEventWait));
  EXPECT_EQ(closedByHost(), raw_.size() - RemoteEngine::kMaxHandshakes);
  for (size_t i = raw_.size() - RemoteEngine::kMaxHandshakes; i < raw_.size(); ++i) {
    pollfd p{raw_[i], POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "connection " << i << " is among the newest and stays";
  }
  expectBounded(baseFds, baseThreads, raw_.size(), 0, 1);
  ASSERT_NO_FATAL_FAILURE(expectHostingServes());
}

TEST_F(HostFlood, HellosAtAByteASecondLeaveRoomForARealController) {
  // Complete TLS, read the challenge, then dribble a hello.
  WireMessage message;
  message.Type = "hello";
  message.Version = "zvk-remote-test-v1";
  message.DeviceName = "slow";
  auto payload = encodeWireMessage(message);
  ASSERT_TRUE(payload);
  std::vector<uint8_t> frame(4);
  const auto header = encodeFrameHeader(static_cast<uint32_t>(payload->size()));
  std::copy(header.begin(), header.end(), frame.begin());
  frame.insert(frame.end(), payload->begin(), payload->end());

  const size_t baseFds = wt::openDescriptors();
  const size_t baseThreads = wt::liveThreads();
  std::vector<std::unique_ptr<net::TlsConn>> slow;
  for (int i = 0; i < 50; ++i) {
    auto conn = net::dialTls("127.0.0.1:" + std::to_string(port_), net::TlsClientConfig{});
    ASSERT_TRUE(conn) << conn.error().message();
    slow.push_back(std::move(*conn));
  }
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    for (size_t at = 0; at < frame.size() && !stop.load(); ++at) {
      for (auto& c : slow) (void)c->write({&frame[at], 1});
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(3s);
  // The test's side: three descriptors for each TLS connection and the dribbling thread.
  expectBounded(baseFds, baseThreads, slow.size() * kDescriptorsPerConnection, 1, 2);
  ASSERT_NO_FATAL_FAILURE(expectHostingServes());
  stop.store(true);
  dribbler.join();
}

TEST_F(HostFlood, OutOfDescriptorsTheAcceptLoopPausesAndGoesOn) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // The sanitizers' own checks need a free descriptor (a pipe to probe memory) and report
  // errors that are not there while the process has none.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
#endif
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  raw_.push_back(waiting);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The lowest free descriptor as the limit: no number below it is free.
  tight.rlim_cur = static_cast<rlim_t>(::fcntl(waiting, F_DUPFD_CLOEXEC, 0));
  ::close(static_cast<int>(tight.rlim_cur));
  const double cpuBefore = cpuSeconds();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The host cannot take this connection while no descriptor is free.
  EXPECT_TRUE(connectTo(waiting, port_));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const double cpu = cpuSeconds() - cpuBefore;
  std::printf("process CPU time during one second out of descriptors: %.3f s\n", cpu);
  EXPECT_LT(cpu, 0.3) << "the accept loop spun instead of pausing";

  ASSERT_NO_FATAL_FAILURE(expectHostingServes());
}

}  // namespace
}  // namespace wendlo::engine
