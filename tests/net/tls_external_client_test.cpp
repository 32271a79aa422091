// The session listener against an outside TLS client: `openssl s_client`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/certificate.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "net/tls.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace wendlo::net {
namespace {

using namespace std::chrono_literals;

constexpr const char kAlpn[] = "wendlo-test-v1";

// One s_client run, its standard input closed, its output kept in a file for failure messages.
class OpenSslClient {
 public:
  explicit OpenSslClient(const std::vector<std::string>& args) {
    outputPath_ = folder_.path() + "/output";
    int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
  }

  ~OpenSslClient() { stop(); }

  bool started() const { return pid_ > 0; }

  // Waits a little for the client to end by itself, then ends it.
  void stop() {
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string output() const {
    std::ifstream in(outputPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  testing::TempFolder folder_;
  std::string outputPath_;
  pid_t pid_ = -1;
};

crypto::TlsCertificate makeIdentity() {
  auto pair = crypto::generateKeyPair();
  EXPECT_TRUE(pair);
  auto der = crypto::createCertificate(pair->privateKey, crypto::deviceIDFromPublicKey(pair->publicKey),
                                       std::chrono::system_clock::now());
  EXPECT_TRUE(der);
  return {*der, pair->privateKey};
}

TEST(TlsExternalClientConcurrency, SessionListenerAgainstOpenSslClient) {
  if (::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  auto listener = listenTls("127.0.0.1", 0, {.certificate = makeIdentity(), .alpn = kAlpn});
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string target = "127.0.0.1:" + std::to_string((*listener)->port());

  struct Case {
    std::vector<std::string> options;
    bool accepted;
    const char* alpn;
  };
  const Case cases[] = {
      {{"-tls1_3", "-alpn", kAlpn}, true, kAlpn},
      {{"-tls1_2", "-alpn", kAlpn}, false, ""},
      {{"-tls1_3", "-alpn", "other"}, false, ""},
      {{"-tls1_3"}, true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"openssl", "s_client", "-connect", target};
    args.insert(args.end(), c.options.begin(), c.options.end());
    OpenSslClient client(args);
    ASSERT_TRUE(client.started());

    auto conn = (*listener)->accept();
    ASSERT_TRUE(conn) << conn.error().message();
    (*conn)->setDeadline(Clock::now() + 10s);
    Error e = (*conn)->handshake();
    const std::string alpn = e ? "" : (*conn)->alpn();
    (*conn)->close();
    client.stop();
    EXPECT_EQ(!e, c.accepted) << c.options.front() << " " << (c.options.size() > 2 ? c.options[2] : "") << ": "
                              << e.message() << "\n"
                              << client.output();
    EXPECT_EQ(alpn, c.alpn);
  }
}

}  // namespace
}  // namespace wendlo::net
