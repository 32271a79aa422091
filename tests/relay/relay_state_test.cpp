// The server's bounded tables: nonces, upgrade rates, registrations, peer requests.

#include <gtest/gtest.h>

#include "relay/host_table.hpp"
#include "relay/nonce_cache.hpp"
#include "relay/peer_request.hpp"
#include "relay/rate_limiter.hpp"

namespace wendlo::relay {
namespace {

using namespace std::chrono_literals;

// Capacity 3, window 300 s. A nonce counts as seen only while its timestamp is within 300 s of
// now, so at now 1400 the entries stamped 1000 go and only the new "a" remains.
TEST(NonceCache, RemembersWithinTheWindowAndStaysBounded) {
  NonceCache cache(3, 300s);
  EXPECT_TRUE(cache.remember("a", 1000, 1000));
  EXPECT_FALSE(cache.remember("a", 1000, 1100));
  // Past the window the timestamp check refuses the request anyway, so the entry goes.
  EXPECT_TRUE(cache.remember("b", 1000, 1000));
  EXPECT_TRUE(cache.remember("a", 1400, 1400));
  EXPECT_EQ(cache.size(), 1u);
  // Ten distinct fresh nonces into room for three: each is still accepted and the size stays at
  // the capacity.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(cache.remember("n" + std::to_string(i), 1400, 1400));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(RateLimiter, CountsPerSourcePerMinute) {
  const auto t0 = RateLimiter::Clock::time_point{} + 1h;
  // Per the checks below, two admits per source per window and room for two sources; admit returns
  // 0 to allow, else the seconds to wait.
  RateLimiter limiter(2, 2);
  EXPECT_EQ(limiter.admit("a", t0), 0);
  EXPECT_EQ(limiter.admit("a", t0), 0);
  // The window for "a" opened at t0, so at t0+15 s there are 60 − 15 = 45 s left.
  EXPECT_EQ(limiter.admit("a", t0 + 15s), 45) << "seconds until the window ends";
  EXPECT_EQ(limiter.admit("b", t0), 0) << "another source has its own budget";
  // "a" and "b" fill both slots, so the unseen "c" is told to wait a full 60 s.
  EXPECT_EQ(limiter.admit("c", t0 + 1s), 60) << "a full table refuses new sources";
  EXPECT_EQ(limiter.admit("c", t0 + 61s), 0) << "expired windows are swept";
  EXPECT_EQ(limiter.admit("a", t0 + 61s), 0);
  EXPECT_EQ(RateLimiter(0, 1).admit("x", t0), 0) << "zero means no limit";
}

// A tunnel end that does nothing but count close calls, enough to build Registrations without
// sockets.
class NullEnd : public TunnelEnd {
 public:
  void readSome(boost::asio::mutable_buffer, ReadHandler) override {}
  void write(boost::asio::const_buffer, WriteHandler) override {}
  void close() override { ++closes; }
  int closes = 0;
};

std::shared_ptr<Registration> registration(const std::string& id, const std::string& source) {
  return std::make_shared<Registration>(id, source, std::make_shared<NullEnd>());
}

TEST(HostTable, ReplacesClaimsAndLimitsPerSource) {
  // At most two registrations per source address, per the checks below.
  HostTable table(2);
  auto a1 = registration("A", "10.0.0.1");
  EXPECT_TRUE(table.add(a1).ok);
  auto a2 = registration("A", "10.0.0.1");
  auto added = table.add(a2);
  EXPECT_TRUE(added.ok);
  EXPECT_EQ(added.replaced, a1);
  // a2 replaced a1 under ID "A", so removing a1 finds nothing and leaves a2 in place.
  EXPECT_FALSE(table.remove(*a1)) << "the replaced one no longer counts";

  EXPECT_TRUE(table.add(registration("B", "10.0.0.1")).ok);
  EXPECT_FALSE(table.canAdd("10.0.0.1"));
  EXPECT_FALSE(table.add(registration("C", "10.0.0.1")).ok);
  EXPECT_TRUE(table.add(registration("C", "10.0.0.2")).ok);

  EXPECT_EQ(table.claim("A"), a2);
  EXPECT_EQ(table.claim("A"), nullptr) << "one controller per registration";
  EXPECT_TRUE(table.canAdd("10.0.0.1"));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.takeAll().size(), 2u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(PeerRequest, OnlyFreshLinesSignedWithTheSecret) {
  const std::string secret = "cluster-secret-0123456789";
  const std::string target = "ZVK-MZUHV-LPYMK-6XO3EP";
  const std::string nonce = "AAAAAAAAAAAAAAAAAAAAAAAA";
  auto check = [&](const std::string& line, int64_t now, NonceCache& nonces) {
    // Drops the line's trailing newline before checking.
    return checkPeerRequest(std::string_view(line).substr(0, line.size() - 1), secret, now, 300s, nonces);
  };
  NonceCache nonces(100, 300s);
  const std::string line = peerRequestLine(secret, target, 1000, nonce);
  EXPECT_EQ(check(line, 1000, nonces), target);
  EXPECT_EQ(check(line, 1000, nonces), std::nullopt) << "replayed";

  NonceCache fresh(100, 300s);
  EXPECT_EQ(check(peerRequestLine("another-secret-0123456789", target, 1000, nonce), 1000, fresh), std::nullopt);
  // 1301 is 301 s after the line's timestamp of 1000, past the 300 s window.
  EXPECT_EQ(check(line, 1301, fresh), std::nullopt) << "stale";
  std::string changed = line;
  // Changes one character of the target while keeping the original MAC.
  changed[changed.find("ZVK-MZUHV") + 4] = 'N';
  EXPECT_EQ(check(changed, 1000, fresh), std::nullopt) << "another target under the same mac";
  EXPECT_EQ(check("ZVK-RELAY-PEER-V1 x\n", 1000, fresh), std::nullopt);
  // The earlier refusals did not record this nonce in the cache, so the untouched line is still
  // accepted here.
  EXPECT_EQ(check(line, 1000, fresh), target);
}

}  // namespace
}  // namespace wendlo::relay
