// wss with a certificate authority made by the test, and a certificate renewed on SIGHUP.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "relay/relay_process.hpp"
#include "support/temp_folder.hpp"

namespace wendlo::relay::testing {
namespace {

using namespace std::chrono_literals;
using wendlo::testing::ChildProcess;

// Runs a command to completion and fails the test if it cannot start or exits nonzero; readToEnd
// drains its output before waitExit collects the status.
void run(const std::vector<std::string>& args) {
  auto child = ChildProcess::start(args);
  ASSERT_TRUE(child.ok()) << child.error().message();
  (*child)->readToEnd(30s);
  ASSERT_EQ((*child)->waitExit(5s), 0) << (*child)->output();
}

// A fresh key and a certificate for 127.0.0.1 signed by the test's authority.
void issueServerCertificate(const std::string& dir) {
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
  run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-days", "1", "-extfile", dir + "/ext.cnf", "-out", dir + "/server.pem"});
}

TEST(RelayTLS, WssWithTheTestAuthorityAndRenewalOnSighup) {
  wendlo::testing::TempFolder folder;
  const std::string dir = folder.path();
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "1", "-subj", "/CN=Wendlo relay test authority"});
  // Must exist before the first issue, which reads it.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  issueServerCertificate(dir);

  auto relay = RelayProcess::start(
      {"--listen", "127.0.0.1:0", "--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"});
  ASSERT_NE(relay, nullptr);
  // RELAY_CA tells the peer which authority to trust; the run without it at the end must fail
  // verification.
  const std::vector<std::pair<std::string, std::string>> trust = {{"RELAY_CA", dir + "/ca.pem"}};

  auto tunnel = runPeer({"tunnel", relay->url("wss")}, trust);
  EXPECT_EQ(tunnel.exitCode, 0) << tunnel.output << relay->process().output();
  // The "certificate" mode prints what identifies the served certificate, compared after renewal.
  auto before = runPeer({"certificate", relay->url("wss")}, trust);
  ASSERT_EQ(before.exitCode, 0) << before.output;

  // Overwrites server.pem and server.key with a new key pair, then SIGHUP asks the relay to load
  // them.
  issueServerCertificate(dir);
  kill(relay->process().pid(), SIGHUP);
  // Waits for the reload log line so the next connection cannot race the reload.
  ASSERT_TRUE(relay->process().waitForLine(
      [](const std::string& l) { return l.find("reloaded certificate") != std::string::npos; }, 0, 10s));
  auto after = runPeer({"certificate", relay->url("wss")}, trust);
  ASSERT_EQ(after.exitCode, 0) << after.output;
  EXPECT_NE(before.output, after.output) << "new connections see the renewed certificate";
  // A tunnel after the reload shows the renewed certificate and key work together.
  tunnel = runPeer({"tunnel", relay->url("wss")}, trust);
  EXPECT_EQ(tunnel.exitCode, 0) << tunnel.output;

  auto untrusted = runPeer({"certificate", relay->url("wss")});
  EXPECT_NE(untrusted.exitCode, 0) << "a client without the authority refuses the relay";
  EXPECT_EQ(relay->stop(), 0);
}

}  // namespace
}  // namespace wendlo::relay::testing
