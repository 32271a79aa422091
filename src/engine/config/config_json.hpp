#pragma once
// The configuration file's records and their JSON form.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace wendlo::engine {

// Roles of a trusted record.
inline constexpr std::string_view kRoleHost = "host";              // a computer this one controls
inline constexpr std::string_view kRoleController = "controller";  // a computer allowed to control this one

// One trusted peer; (ID, Role) identifies a record.
struct TrustedDevice {
  std::string ID{};
  std::string Name{};
  std::string Role{};
  std::string PublicKey{};        // base64url without padding, as the peer sent it
  std::string CertFingerprint{};  // hosts only
  std::string LastAddress{};
  std::string AddedAt{};  // RFC 3339 UTC
  std::string LastSeen{};
  bool Enabled = false;

  bool operator==(const TrustedDevice&) const = default;
};

struct AppConfig {
  int Version = 0;
  std::string DeviceName{};
  std::string DeviceID{};
  std::string PublicKey{};
  std::string ProtectedPrivateKey{};  // carried through unchanged
  std::string CertificateDER{};       // standard base64
  int ListenPort = 0;
  std::string RelayURL{};
  bool StartListeningOnOpen = false;
  bool StartWithWindows = false;
  std::string PinnedHostID{};
  std::vector<TrustedDevice> TrustedDevices{};

  bool operator==(const AppConfig&) const = default;
};

// Two-space indented JSON in the file's key order, no newline after the final brace.
// Invalid UTF-8 in a text is written as U+FFFD.
Result<std::string> encodeConfig(const AppConfig& cfg);

// Unknown keys are ignored, missing keys and nulls keep their zero values;
// malformed JSON or a key of the wrong type is an error.
Result<AppConfig> decodeConfig(std::string_view json);

// RFC 3339 in UTC with whole seconds and "Z", e.g. "2024-05-01T09:30:00Z".
std::string formatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace wendlo::engine
