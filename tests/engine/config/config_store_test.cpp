/*
 * Drives a ConfigStore against a temporary folder, an in-memory key store, a fixed host name and a
 * settable clock, then checks both the returned snapshots and the exact bytes of config.json. The
 * fixture builds each store's options from its own members, so a test changes the host name, relay
 * rules or clock and then calls open() again. Most tests damage the saved file through editFile or
 * through the key store, reopen, and compare the error text and the file left on disk. Others
 * cover the setters, trusted-device upserts, saves that fail at the temporary file, the default
 * folder taken from XDG_CONFIG_HOME, and writers racing readers.
 */
#include "engine/config/config_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/identity.hpp"
#include "support/memory_key_store.hpp"
#include "support/temp_folder.hpp"

namespace wendlo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Reads the whole file in binary mode, so comparisons see the exact saved bytes with no newline
// translation.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opens with truncation in binary mode, so the file afterwards holds exactly text and nothing left
// from a longer previous version.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The search resumes just past the inserted text, so a replacement that contains from is not
// scanned again; replacing "a" with "aa" in "a" gives "aa" and stops.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Masks with 0777 so only the permission bits are compared, not the file-type bits; a failed stat
// is recorded as a non-fatal failure and the zeroed struct yields 0.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  // dir_ lies two levels below the temporary root, so a test can check that open() creates both
  // levels, and with which modes.
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    dir_ = root_ / "Zarvik" / "Wendlo";
  }

  // The host name and the clock are passed as lambdas that read the fixture members when called,
  // so moving clock_ after open() changes the times a store already open records.
  ConfigStoreOptions options() {
    ConfigStoreOptions o;
    o.configDir = dir_.string();
    o.keyStore = &keys_;
    o.hostName = [this] { return hostName_; };
    o.relay = relay_;
    o.now = [this] { return clock_; };
    return o;
  }

  // A failed open is recorded with its message as a non-fatal failure and yields null, which is
  // why callers follow with ASSERT_TRUE.
  std::shared_ptr<ConfigStore> open() {
    auto store = NewConfigStore(options());
    EXPECT_TRUE(store.ok()) << store.error().message();
    return store.ok() ? *store : nullptr;
  }

  // Success maps to "(opened)", so a case table can compare one string whether the open is meant
  // to work or to fail.
  std::string openError() {
    auto store = NewConfigStore(options());
    return store.ok() ? "(opened)" : store.error().message();
  }

  fs::path file() const { return dir_ / "config.json"; }

  // Rewrites one member of the saved file; value is JSON text.
  void editFile(const std::string& key, const std::string& value) {
    // The marker matches the first "key": in the pretty-printed text, and the value runs to the
    // next comma or newline, so this relies on one member per line; a value may itself carry ",\n
    // ..." to add a member after the edited one.
    std::string text = readText(file());
    const std::string marker = "\"" + key + "\": ";
    size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << key;
    at += marker.size();
    // If neither a comma nor a newline follows, end is npos and the count passed to replace is
    // clamped by std::string, so the value replaces the rest of the text.
    size_t end = text.find_first_of(",\n", at);
    text.replace(at, end - at, value);
    writeText(file(), text);
  }

  // folder_ is declared before root_, and members initialise in declaration order, so root_ reads
  // the path of an already created folder.
  testing::TempFolder folder_;
  fs::path root_{folder_.path()};
  fs::path dir_;
  testing::MemoryKeyStore keys_;
  std::string hostName_ = "studio";
  RelayRules relay_;
  // A fixed start time makes the AddedAt and LastSeen texts predictable; tests move it by adding
  // durations, such as 26h + 5s turning 09:30:00 into 11:30:05 on the next day.
  system_clock::time_point clock_ = sys_days{2024y / 5 / 1} + 9h + 30min;
};

// The raw string fixes member order, two-space indentation and the absence of a trailing newline;
// only the three generated identity values are filled in afterwards, because they differ on every
// run.
TEST_F(ConfigStoreTest, FirstStartWritesTheExactFile) {
  auto store = open();
  ASSERT_TRUE(store);
  const AppConfig cfg = store->Snapshot();
  std::string expected = R"({
  "version": 1,
  "deviceName": "studio",
  "deviceId": "@ID@",
  "publicKey": "@PK@",
  "certificateDer": "@CERT@",
  "listenPort": 56321,
  "relayUrl": "",
  "startListeningOnOpen": true,
  "startWithWindows": false,
  "trustedDevices": []
})";
  replaceAll(expected, "@ID@", cfg.DeviceID);
  replaceAll(expected, "@PK@", cfg.PublicKey);
  replaceAll(expected, "@CERT@", cfg.CertificateDER);
  EXPECT_EQ(readText(file()), expected);
  EXPECT_EQ(store->filePath(), file().string());
  // After a successful save the temporary file that sits beside config.json must be gone.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  // The file is owner read/write only, and both folder levels created under the root are
  // owner-only.
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(dir_.parent_path()), 0700u);

  // The identity forms agree with each other, the key store and the certificate.
  const DeviceIdentity id = store->Identity();
  EXPECT_EQ(crypto::deviceIDFromPublicKey(id.publicKey), cfg.DeviceID);
  EXPECT_EQ(crypto::publicKeyText(id.publicKey), cfg.PublicKey);
  EXPECT_EQ(crypto::publicKeyOf(id.privateKey), id.publicKey);
  // The private key lives in the key store, base64url-encoded under the device ID, while the file
  // carries the certificate in standard base64.
  EXPECT_EQ(keys_.get(cfg.DeviceID), base64UrlEncode(id.privateKey));
  EXPECT_EQ(base64Encode(id.certificate.der), cfg.CertificateDER);
  EXPECT_EQ(id.certificate.privateKey, id.privateKey);
  // The parser returns a result holding an optional key; value_or with an empty key makes a
  // certificate without an Ed25519 key fail the comparison instead of throwing.
  auto certKey = crypto::certificateEd25519Key(id.certificate.der);
  ASSERT_TRUE(certKey.ok());
  EXPECT_EQ(certKey->value_or(crypto::PublicKey{}), id.publicKey);
}

TEST_F(ConfigStoreTest, SecondStartLoadsTheSameIdentityWithoutRewriting) {
  auto first = open();
  ASSERT_TRUE(first);
  const std::string bytes = readText(file());
  const auto mtime = fs::last_write_time(file());
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Snapshot(), first->Snapshot());
  EXPECT_EQ(second->Identity().privateKey, first->Identity().privateKey);
  EXPECT_EQ(second->Identity().certificate.der, first->Identity().certificate.der);
  // Same bytes and same modification time show that a clean load never rewrites the file.
  EXPECT_EQ(readText(file()), bytes);
  EXPECT_EQ(fs::last_write_time(file()), mtime);
}

TEST_F(ConfigStoreTest, BlankHostNameFallsBackToThePlatformName) {
  // A host name that is only white space counts as blank, and the device name becomes "Linux".
  hostName_ = "  ";
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Snapshot().DeviceName, "Linux");
}

TEST_F(ConfigStoreTest, KeyStoreWriteFailureEndsCreateWithoutAFile) {
  // The key store's message is returned unchanged, and no config file exists after the failed
  // first start.
  keys_.failWritesWith(Error("could not save device identity in the key store: locked"));
  EXPECT_EQ(openError(), "could not save device identity in the key store: locked");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigStoreTest, LoadFailuresLeaveTheFileUntouched) {
  std::string otherCert;
  std::string otherPublicKey;
  {
    // A second identity, for the swapped certificate and public key.
    ConfigStoreOptions o = options();
    // A separate folder but the same key store gives a second valid identity whose certificate and
    // public key belong to another key.
    o.configDir = (root_ / "other").string();
    auto other = NewConfigStore(o);
    ASSERT_TRUE(other.ok()) << other.error().message();
    otherCert = (*other)->Snapshot().CertificateDER;
    otherPublicKey = (*other)->Snapshot().PublicKey;
  }
  auto store = open();
  ASSERT_TRUE(store);
  const AppConfig cfg = store->Snapshot();
  // The stored key text is kept so each case can put the key store back before it damages
  // something.
  const std::string keyText = *keys_.get(cfg.DeviceID);
  const std::string pristine = readText(file());

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  // An empty expected error means the open must succeed, as for key text wrapped in white space;
  // the library-made messages are produced by calling the same decoder on equivalent input.
  const Case cases[] = {
      {"missing key-store item", [&] { keys_.erase(cfg.DeviceID); }, "memory key store: no key for " + cfg.DeviceID},
      {"63-byte key",
       [&] {
         // Drops one byte of the decoded key and re-encodes it, so the text is still valid
         // base64url and only the length is wrong.
         auto key = base64UrlDecode(keyText);
         key->pop_back();
         keys_.set(cfg.DeviceID, base64UrlEncode(*key));
       },
       "saved Keychain identity has the wrong format"},
      {"key not base64url", [&] { keys_.set(cfg.DeviceID, keyText + "="); },
       "saved Keychain identity has the wrong format"},
      {"key text with white space", [&] { keys_.set(cfg.DeviceID, "\n " + keyText + " \n"); }, ""},
      {"version 2", [&] { editFile("version", "2"); }, "local identity file is incomplete"},
      {"version missing", [&] { editFile("version", "null"); }, "local identity file is incomplete"},
      {"empty publicKey", [&] { editFile("publicKey", "\"\""); }, "local identity file is incomplete"},
      {"empty deviceId", [&] { editFile("deviceId", "\"\""); }, "local identity file is incomplete"},
      {"empty certificateDer", [&] { editFile("certificateDer", "\"\""); }, "local identity file is incomplete"},
      {"edited publicKey, before the certificate",
       [&] {
         // A broken certificate together with a foreign public key must give the public-key error,
         // so the public key is checked before the certificate is decoded.
         editFile("publicKey", "\"" + otherPublicKey + "\"");
         editFile("certificateDer", "\"not base64!\"");
       },
       "saved identity does not match its public key"},
      {"deviceId of another key",
       [&] {
         // A device ID that is not derived from the key, with the real key stored under it, so the
         // key-store lookup succeeds and only the ID check can fail.
         editFile("deviceId", "\"ZVK-AAAAA-AAAAA-AAAAAA\"");
         keys_.set("ZVK-AAAAA-AAAAA-AAAAAA", keyText);
       },
       "saved identity does not match its public key"},
      {"swapped certificate", [&] { editFile("certificateDer", "\"" + otherCert + "\""); },
       "saved TLS certificate does not match the device identity"},
      {"certificate not base64", [&] { editFile("certificateDer", "\"@@@@\""); },
       base64Decode("@@@@").error().message()},
      {"wrong type", [&] { editFile("listenPort", "\"56321\""); },
       decodeConfig(R"({"listenPort": "56321"})").error().message()},
      {"not JSON", [&] { writeText(file(), "{\"version\": 1,"); }, decodeConfig("{\"version\": 1,").error().message()},
  };
  // Every case starts from the pristine file and key; afterwards the file must equal the damaged
  // text, so a failed load never repairs or rewrites the disk.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(file(), pristine);
    keys_.set(cfg.DeviceID, keyText);
    c.damage();
    const std::string damaged = readText(file());
    EXPECT_EQ(c.error.empty() ? "(opened)" : c.error, openError());
    EXPECT_EQ(readText(file()), damaged);
  }
}

TEST_F(ConfigStoreTest, CertificateParseErrorIsReturnedUnchanged) {
  auto store = open();
  ASSERT_TRUE(store);
  // Valid base64 of bytes that are not DER, so decoding succeeds and the certificate parser's
  // error must come back word for word.
  const std::string garbage = base64Encode(asBytes("not a certificate"));
  editFile("certificateDer", "\"" + garbage + "\"");
  auto parsed = crypto::certificateEd25519Key(asBytes("not a certificate"));
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(openError(), parsed.error().message());
}

TEST_F(ConfigStoreTest, UnreadableFileIsAnErrorNotAFirstStart) {
  // Opening must report the read error rather than treat it as a first start, and the folder is
  // left where it was.
  fs::create_directories(file());  // reading a folder fails with something other than "missing"
  EXPECT_NE(openError(), "(opened)");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(ConfigStoreTest, RepairsInMemoryOnly) {
  ASSERT_TRUE(open());
  // Port 0 is invalid, and the two records below have no enabled member: one without addedAt, one
  // with it.
  editFile("listenPort", "0");
  std::string text = readText(file());
  replaceAll(text, "\"trustedDevices\": []", R"("trustedDevices": [
    {"id": "ZVK-OLD", "name": "Old", "role": "controller", "publicKey": "k"},
    {"id": "ZVK-OFF", "name": "Off", "role": "controller", "publicKey": "k", "addedAt": "2020-01-01T00:00:00Z"}
  ])");
  writeText(file(), text);

  auto store = open();
  ASSERT_TRUE(store);
  // The port is repaired to 56321 in memory while the file keeps the 0 until the next save.
  EXPECT_EQ(store->Snapshot().ListenPort, 56321);
  EXPECT_EQ(readText(file()), text);
  // No addedAt and no enabled: an old record, loaded as enabled. A disabled record with a date stays hidden.
  EXPECT_TRUE(store->FindTrusted("ZVK-OLD", kRoleController).has_value());
  EXPECT_FALSE(store->FindTrusted("ZVK-OFF", kRoleController).has_value());

  // Setters return an Error that tests as false when the save succeeded; this save writes the
  // repaired port and states each record's enabled flag explicitly.
  ASSERT_FALSE(store->SetStartListening(false));
  auto saved = decodeConfig(readText(file()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->ListenPort, 56321);
  ASSERT_EQ(saved->TrustedDevices.size(), 2u);
  EXPECT_TRUE(saved->TrustedDevices[0].Enabled);
  EXPECT_FALSE(saved->TrustedDevices[1].Enabled);
}

TEST_F(ConfigStoreTest, PortRepairTable) {
  ASSERT_TRUE(open());
  // 0, -1, 65536 and null load as 56321, while 1 and 65535 are kept, so ports from 1 to 65535 are
  // accepted as stored.
  const std::pair<std::string, int> cases[] = {{"0", 56321}, {"-1", 56321},    {"65536", 56321},
                                               {"1", 1},     {"65535", 65535}, {"null", 56321}};
  for (const auto& [stored, loaded] : cases) {
    editFile("listenPort", stored);
    auto store = open();
    ASSERT_TRUE(store) << stored;
    EXPECT_EQ(store->Snapshot().ListenPort, loaded) << stored;
  }
}

TEST_F(ConfigStoreTest, RelayAddressOnLoadAndInSnapshots) {
  ASSERT_TRUE(open());
  editFile("relayUrl", "\"  relay.example  \"");
  // Without rules the stored text is only trimmed.
  auto trimmed = open();
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->Snapshot().RelayURL, "relay.example");

  // A normaliser that refuses clears it; the built-in address then fills it and is saved at once.
  relay_.normalizeOptional = [](std::string_view text) -> Result<std::string> {
    if (trimSpace(text) == "bad") return Error("the Internet relay address is invalid");
    return "wss://" + std::string(trimSpace(text)) + "/relay";
  };
  editFile("relayUrl", "\"bad\"");
  auto cleared = open();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Snapshot().RelayURL, "");
  // The refused address is cleared in memory only; with no built-in address nothing is saved, so
  // the file still says "bad".
  EXPECT_EQ(decodeConfig(readText(file()))->RelayURL, "bad");

  relay_.builtIn = "wss://builtin.example/relay";
  // A built-in address now fills the cleared value, and the open writes it to the file.
  auto filled = open();
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->Snapshot().RelayURL, "wss://builtin.example/relay");
  EXPECT_EQ(decodeConfig(readText(file()))->RelayURL, "wss://builtin.example/relay");

  editFile("relayUrl", "\"mine.example\"");
  auto normalized = open();
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->Snapshot().RelayURL, "wss://mine.example/relay");
}

TEST_F(ConfigStoreTest, SnapshotResolvesABlankRelayInTheCopyOnly) {
  int discoveries = 0;
  std::optional<std::string> managed;
  // The lambda captures managed by reference, so setting it changes what the next Snapshot reports
  // without reopening the store.
  relay_.discoverManaged = [&] {
    ++discoveries;
    return managed;
  };
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Snapshot().RelayURL, "");  // no managed address, no built-in one

  relay_.builtIn = "wss://builtin.example/relay";  // a build with one, the file's relay kept blank
  store = open();
  ASSERT_TRUE(store);
  // Opening with a built-in address fills and saves it; setting "" clears it again so that the
  // snapshot has to resolve a blank relay.
  ASSERT_FALSE(store->SetRelayURL(""));
  EXPECT_EQ(store->Snapshot().RelayURL, "wss://builtin.example/relay");
  managed = "wss://managed.example/relay";
  EXPECT_EQ(store->Snapshot().RelayURL, "wss://managed.example/relay");
  // The managed and built-in addresses appear only in snapshots; the file keeps the blank.
  EXPECT_EQ(decodeConfig(readText(file()))->RelayURL, "");

  // Once an address is set, Snapshot no longer calls discovery, so the counter stays where it was.
  const int before = discoveries;
  ASSERT_FALSE(store->SetRelayURL("wss://own.example/relay"));
  EXPECT_EQ(store->Snapshot().RelayURL, "wss://own.example/relay");
  EXPECT_EQ(discoveries, before);
}

TEST_F(ConfigStoreTest, NewFileTakesTheBuiltInRelay) {
  relay_.builtIn = "wss://builtin.example/relay";
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(decodeConfig(readText(file()))->RelayURL, "wss://builtin.example/relay");
}

TEST_F(ConfigStoreTest, SetRelayURLRefusalChangesNothing) {
  // This normaliser refuses any text that contains "http" and trims everything else, so the first
  // set stores the address without its spaces.
  relay_.normalizeOptional = [](std::string_view text) -> Result<std::string> {
    if (text.find("http") != std::string_view::npos) return Error("the Internet relay must begin with wss:// or ws://");
    return std::string(trimSpace(text));
  };
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->SetRelayURL(" wss://a.example/relay "));
  const std::string before = readText(file());
  // A refused set changes neither the value in memory nor the file.
  Error e = store->SetRelayURL("https://a.example");
  EXPECT_EQ(e.message(), "the Internet relay must begin with wss:// or ws://");
  EXPECT_EQ(store->Snapshot().RelayURL, "wss://a.example/relay");
  EXPECT_EQ(readText(file()), before);
}

TEST_F(ConfigStoreTest, SettersSaveAndSurviveAReopen) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->SetListenPort(40000));
  EXPECT_FALSE(store->SetStartListening(false));
  EXPECT_FALSE(store->SetStartWithWindows(true));
  // Each setter saves on its own, so a fresh open sees all four changes.
  EXPECT_FALSE(store->SetRelayURL("ws://127.0.0.1:9/relay"));
  auto again = open();
  ASSERT_TRUE(again);
  const AppConfig reopened = again->Snapshot();
  EXPECT_EQ(reopened.ListenPort, 40000);
  EXPECT_FALSE(reopened.StartListeningOnOpen);
  EXPECT_TRUE(reopened.StartWithWindows);
  EXPECT_EQ(reopened.RelayURL, "ws://127.0.0.1:9/relay");
  EXPECT_EQ(reopened, store->Snapshot());
}

TEST_F(ConfigStoreTest, ProtectedPrivateKeyIsCarriedThrough) {
  ASSERT_TRUE(open());
  // The value closes the certificate string and adds a protectedPrivateKey member after it; the
  // next save must carry that member through.
  editFile("certificateDer",
           "\"" + decodeConfig(readText(file()))->CertificateDER + "\",\n  \"protectedPrivateKey\": \"blob\"");
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->SetListenPort(1234));
  EXPECT_EQ(decodeConfig(readText(file()))->ProtectedPrivateKey, "blob");
}

// Host records get a certificate fingerprint and controller records an empty one; the address
// defaults to a typical host:port.
TrustedDevice peer(std::string id, std::string_view role, std::string address = "10.0.0.9:56321") {
  return TrustedDevice{.ID = std::move(id),
                       .Name = "Peer",
                       .Role = std::string(role),
                       .PublicKey = "pk",
                       .CertFingerprint = role == kRoleHost ? "aa:bb" : "",
                       .LastAddress = std::move(address)};
}

TEST_F(ConfigStoreTest, UpsertKeepsTheFirstAddedAtAndMovesLastSeen) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->UpsertTrusted(peer("ZVK-P", kRoleController)));
  // 26 hours 5 seconds later, LastSeen must move while AddedAt keeps the first upsert's time.
  clock_ += 26h + 5s;
  TrustedDevice again = peer("ZVK-P", kRoleController, "");
  again.Name = "Renamed";
  ASSERT_FALSE(store->UpsertTrusted(again));

  auto saved = decodeConfig(readText(file()));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->TrustedDevices.size(), 1u);
  const TrustedDevice& d = saved->TrustedDevices[0];
  EXPECT_EQ(d.AddedAt, "2024-05-01T09:30:00Z");
  EXPECT_EQ(d.LastSeen, "2024-05-02T11:30:05Z");
  EXPECT_EQ(d.Name, "Renamed");
  // The record is replaced as a whole, so an empty address overwrites the old one, and empty
  // members are left out of the file.
  EXPECT_EQ(d.LastAddress, "");  // replaced as a whole, empty fields included
  EXPECT_TRUE(d.Enabled);
  // Upserting a controller does not pin a host.
  EXPECT_EQ(saved->PinnedHostID, "");
  EXPECT_EQ(readText(file()).find("lastAddress"), std::string::npos);

  // An AddedAt given by the caller wins.
  TrustedDevice dated = peer("ZVK-P", kRoleController);
  dated.AddedAt = "2000-01-01T00:00:00Z";
  ASSERT_FALSE(store->UpsertTrusted(dated));
  EXPECT_EQ(store->FindTrusted("ZVK-P", kRoleController)->AddedAt, "2000-01-01T00:00:00Z");
}

TEST_F(ConfigStoreTest, HostUpsertPinsAndRolesAreSeparateRecords) {
  auto store = open();
  ASSERT_TRUE(store);
  // The same ID under two roles makes two records; only the host upsert sets the pinned host ID,
  // in memory and in the file.
  ASSERT_FALSE(store->UpsertTrusted(peer("ZVK-H", kRoleController, "10.0.0.5")));
  EXPECT_EQ(store->PinnedHost(), "");
  ASSERT_FALSE(store->UpsertTrusted(peer("ZVK-H", kRoleHost, "10.0.0.5:56321")));
  EXPECT_EQ(store->PinnedHost(), "ZVK-H");
  EXPECT_EQ(decodeConfig(readText(file()))->PinnedHostID, "ZVK-H");
  EXPECT_EQ(store->Snapshot().TrustedDevices.size(), 2u);

  auto host = store->FindTrusted("ZVK-H", kRoleHost);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->CertFingerprint, "aa:bb");
  EXPECT_EQ(store->FindTrusted("ZVK-H", kRoleController)->LastAddress, "10.0.0.5");

  EXPECT_FALSE(store->FindTrusted("ZVK-X", kRoleHost).has_value());
  // IDs match byte for byte, so a lower-case ID finds nothing.
  EXPECT_FALSE(store->FindTrusted("zvk-h", kRoleHost).has_value());  // exact bytes
  EXPECT_EQ(store->FindTrustedByAddress("10.0.0.5:56321", kRoleHost)->ID, "ZVK-H");
  // Lookup by address also filters by role: the host record's address does not find a controller.
  EXPECT_FALSE(store->FindTrustedByAddress("10.0.0.5:56321", kRoleController).has_value());
}

TEST_F(ConfigStoreTest, FindTrustedWithTheOtherRoleFindsNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->UpsertTrusted(peer("ZVK-C", kRoleController)));
  EXPECT_TRUE(store->FindTrusted("ZVK-C", kRoleController).has_value());
  EXPECT_FALSE(store->FindTrusted("ZVK-C", kRoleHost).has_value());
}

TEST_F(ConfigStoreTest, SnapshotIsAPrivateCopy) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->UpsertTrusted(peer("ZVK-C", kRoleController)));
  AppConfig copy = store->Snapshot();
  // Changing the copy must not reach the store: its next snapshot still shows one device and the
  // default port.
  copy.TrustedDevices.clear();
  copy.ListenPort = 1;
  EXPECT_EQ(store->Snapshot().TrustedDevices.size(), 1u);
  EXPECT_EQ(store->Snapshot().ListenPort, 56321);
}

// A save that fails part-way must leave the last good file in place.
TEST_F(ConfigStoreTest, InterruptedSaveKeepsThePreviousFile) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string good = readText(file());
  const fs::path tmp = file().string() + ".tmp";

  // The temporary file cannot be created.
  fs::create_directory(tmp);
  Error e = store->SetListenPort(40000);
  EXPECT_TRUE(e.failed());
  EXPECT_NE(e.message().find(tmp.string()), std::string::npos) << e.message();
  EXPECT_EQ(store->Snapshot().ListenPort, 40000);  // the change stays in memory
  EXPECT_EQ(readText(file()), good);
  fs::remove(tmp);

  // The disk fills up while the temporary file is written.
  fs::create_symlink("/dev/full", tmp);
  e = store->UpsertTrusted(peer("ZVK-C", kRoleController));
  EXPECT_NE(e.message().find("no space left on device"), std::string::npos) << e.message();
  EXPECT_EQ(readText(file()), good);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));  // the half-written file is cleaned up

  auto reopened = open();
  ASSERT_TRUE(reopened);
  // A fresh open reads only the last good file, without the changes kept in the first store's
  // memory.
  EXPECT_EQ(reopened->Snapshot().ListenPort, 56321);

  // The next save that can succeed writes everything kept in memory.
  ASSERT_FALSE(store->SetStartWithWindows(true));
  auto saved = decodeConfig(readText(file()));
  EXPECT_EQ(saved->ListenPort, 40000);
  EXPECT_EQ(saved->TrustedDevices.size(), 1u);
}

TEST_F(ConfigStoreTest, FolderPathThroughAFileFails) {
  fs::create_directories(root_ / "plain");
  // A plain file where a folder must be created makes opening fail.
  writeText(root_ / "plain" / "Zarvik", "");
  dir_ = root_ / "plain" / "Zarvik" / "Wendlo";
  EXPECT_NE(openError(), "(opened)");
}

TEST_F(ConfigStoreTest, DefaultFolderIsUnderTheUserConfigurationFolder) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  auto overridden = configFolder("/elsewhere/wendlo");
  auto resolved = configFolder("");
  ASSERT_TRUE(overridden.ok() && resolved.ok());
  EXPECT_EQ(*overridden, "/elsewhere/wendlo");
  EXPECT_EQ(*resolved, dir_.string());
  ConfigStoreOptions o = options();
  o.configDir.clear();
  auto store = NewConfigStore(o);
  // The environment is restored before any ASSERT that could return early and leave it changed for
  // later tests.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ((*store)->filePath(), file().string());
  EXPECT_TRUE(fs::exists(file()));
}

TEST(ConfigStoreOptionsTest, KeyStoreIsRequired) {
  ConfigStoreOptions o;
  // Without a key store the open fails before creating the folder.
  o.configDir = "/nonexistent-never-created";
  auto store = NewConfigStore(o);
  ASSERT_FALSE(store.ok());
  EXPECT_FALSE(fs::exists("/nonexistent-never-created"));
}

class ConfigStoreConcurrencyTest : public ConfigStoreTest {};

TEST_F(ConfigStoreConcurrencyTest, UpsertsAndReadsNeverInterleave) {
  auto store = open();
  ASSERT_TRUE(store);
  // Four writers with 25 distinct IDs each give 100 records; odd i upserts a host and even i a
  // controller.
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_FALSE(store->UpsertTrusted(
            peer("ZVK-" + std::to_string(w) + "-" + std::to_string(i), i % 2 ? kRoleHost : kRoleController)));
      }
    });
  }
  // A reader takes snapshots, lookups and the identity while the writers run; each record it sees
  // must be complete and enabled.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      AppConfig copy = store->Snapshot();
      for (const TrustedDevice& d : copy.TrustedDevices) EXPECT_TRUE(d.Enabled);
      (void)store->FindTrusted("ZVK-0-0", kRoleController);
      (void)store->Identity();
    }
  });
  for (auto& t : threads) t.join();

  auto saved = decodeConfig(readText(file()));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // The final file must hold all 100 records and equal the in-memory state, so the saves reflect
  // every upsert.
  EXPECT_EQ(saved->TrustedDevices.size(), static_cast<size_t>(kWriters * kPerWriter));
  EXPECT_EQ(*saved, store->Snapshot());
}

}  // namespace
}  // namespace wendlo::engine
