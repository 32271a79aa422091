#include "support/test_ca.hpp"

#include <fstream>
#include <vector>

#include "platform/process.hpp"

namespace wendlo::testing {
namespace {

Error openssl(const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  auto run = platform::runProcess("openssl", args, options);
  if (!run) return Error("cannot run openssl: " + run.error().message());
  if (!run->succeeded()) return Error("openssl " + args.front() + " failed: " + run->output);
  return {};
}

}  // namespace

Result<TestCertificates> makeTestCertificates(const std::string& folder, const std::string& serverName) {
  TestCertificates out{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  const std::string caKey = folder + "/ca.key", request = folder + "/server.csr", extensions = folder + "/server.ext";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", caKey, "-out", out.caFile, "-days", "2", "-subj", "/CN=Wendlo Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (Error e = openssl(ca)) return e;
  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), ec.begin(), ec.end());
  csr.insert(csr.end(), {"-keyout", out.keyFile, "-out", request, "-subj", "/CN=wendlo test relay"});
  if (Error e = openssl(csr)) return e;
  std::ofstream(extensions) << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName="
                            << (serverName.empty() ? "IP:127.0.0.1,IP:::1,DNS:localhost" : "DNS:" + serverName) << "\n";
  if (Error e = openssl({"x509", "-req", "-in", request, "-CA", out.caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
                         out.certFile, "-days", "2", "-extfile", extensions})) {
    return e;
  }
  return out;
}

}  // namespace wendlo::testing
