#pragma once
// A certificate authority made for one test with the openssl tool, and a server
// certificate it signed for 127.0.0.1 and localhost. Programs trust it through
// SSL_CERT_FILE, never by switching verification off.

#include <string>

#include "core/result.hpp"

namespace wendlo::testing {

struct TestCertificates {
  std::string caFile;    // the authority's certificate (PEM): the value for SSL_CERT_FILE
  std::string certFile;  // the server's certificate (PEM)
  std::string keyFile;   // the server's private key (PEM)
};

// Writes them into folder. The server certificate names 127.0.0.1, ::1 and localhost
// unless serverName says otherwise (a DNS name, to test a mismatch).
Result<TestCertificates> makeTestCertificates(const std::string& folder, const std::string& serverName = "");

}  // namespace wendlo::testing
