// framedConn over TLS on loopback TCP, each figure beside a plain TLS socket measured the
// same way: control-message round trip (median, p99) and screen-part throughput.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "crypto/certificate.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "engine/session/framed.hpp"
#include "engine/session/wire.hpp"
#include "net/tls.hpp"

namespace wendlo::engine {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Each iteration moves 16 × 64 KiB = 1 MiB of parts. Only these payload bytes are counted, not the
// frame headers.
constexpr size_t kPartBytes = 64 * 1024;
constexpr int kPartsPerIteration = 16;

// Both ends of one TLS session on loopback; empty when setting it up failed.
struct TlsPair {
  std::shared_ptr<net::TlsConn> client;
  std::shared_ptr<net::TlsConn> server;
};

// Makes a new key pair and a certificate for it, then listens on a free loopback port. The
// server's accept and handshake run on another thread, because they must proceed alongside the
// client's dial. The client pins the certificate's fingerprint. Key or certificate failure returns
// an empty pair without skipping.
TlsPair connect(benchmark::State& state) {
  auto keys = crypto::generateKeyPair();
  if (!keys) return {};
  auto der = crypto::createCertificate(keys->privateKey, crypto::deviceIDFromPublicKey(keys->publicKey),
                                       std::chrono::system_clock::now());
  if (!der) return {};
  auto listener = net::listenTls("127.0.0.1", 0, {.certificate = {*der, keys->privateKey}});
  if (!listener) {
    state.SkipWithError(listener.error().message().c_str());
    return {};
  }
  // The task reads listener by reference. accepted.get() below waits for the task, so the listener
  // is closed only after the task is done with it.
  auto accepted = std::async(std::launch::async, [&]() -> std::shared_ptr<net::TlsConn> {
    auto conn = (*listener)->accept();
    if (!conn || (*conn)->handshake()) return nullptr;
    return std::move(*conn);
  });
  auto dialled = net::dialTls("127.0.0.1:" + std::to_string((*listener)->port()),
                              {.pinnedFingerprint = crypto::fingerprintDER(*der)});
  TlsPair pair{dialled ? std::shared_ptr<net::TlsConn>(std::move(*dialled)) : nullptr, accepted.get()};
  (*listener)->close();
  // If either end failed, both ends are dropped, so callers need to test client only.
  if (!pair.client || !pair.server) {
    state.SkipWithError("TLS session on loopback failed");
    return {};
  }
  net::enableLowLatencyConn(*pair.client);
  net::enableLowLatencyConn(*pair.server);
  return pair;
}

// Sorts the samples in place. With 1000 samples, the median is index 500 and p99 is index 990. The
// cap keeps p99 in range for tiny counts: 1 sample gives index 0 for both.
void reportLatency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

WireMessage inputMessage() {
  WireMessage m;
  m.Type = "input";
  m.Input = InputEvent{"move", 5000, 5000, 0, false, 0, 0};
  return m;
}

// A tile payload of one 64 KiB tile, as the frame loop would offer it.
FrozenBytes tilePart() {
  // The payload is built once, on the first call, and every call returns that same value.
  static const FrozenBytes payload = [] {
    Bytes jpeg(kPartBytes - 7 - 12, 0x5A);
    const encodedTile tile{0, 0, 128, 128, jpeg};
    return std::make_shared<const Bytes>(marshalBinaryTiles(1920, 1080, std::span(&tile, 1)));
  }();
  return payload;
}

// Writes the header and the payload as two separate writes. This hand-made framing is the baseline
// that framedConn is measured against.
Error writeFrame(net::Conn& conn, std::span<const uint8_t> payload) {
  auto header = encodeFrameHeader(static_cast<uint32_t>(payload.size()));
  if (Error e = conn.write(header)) return e;
  return conn.write(payload);
}

// Reads the fixed-size header, sizes the payload from its decoded length, then fills it
// completely. A short read on either step returns the error.
Result<Bytes> readFrame(net::Conn& conn) {
  std::array<uint8_t, kFrameHeaderSize> header{};
  if (Error e = net::readFull(conn, header)) return e;
  Bytes payload(decodeFrameHeader(header));
  if (Error e = net::readFull(conn, payload)) return e;
  return payload;
}

// A single thread plays both ends. Each timed round trip is controller send, host receive, host
// reply, controller receive, so it includes the work on both sides.
void BM_FramedControlRoundTrip(benchmark::State& state) {
  TlsPair tls = connect(state);
  if (!tls.client) return;
  auto controller = newFramedConn(tls.client);
  auto host = newFramedConn(tls.server);
  const WireMessage ping = inputMessage();
  WireMessage reply;
  reply.Type = "disconnect";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    WireMessage got;
    if (controller->send(ping) || host->receive(got) || host->send(reply) || controller->receive(got)) {
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportLatency(state, micros);
}
BENCHMARK(BM_FramedControlRoundTrip)->Unit(benchmark::kMicrosecond);

// The same exchange as the framed round trip, but with both messages encoded once before the loop.
// The difference between the two shows framedConn's own cost per round trip.
void BM_PlainTlsControlRoundTrip(benchmark::State& state) {
  TlsPair tls = connect(state);
  if (!tls.client) return;
  auto ping = encodeWireMessage(inputMessage());
  WireMessage reply;
  reply.Type = "disconnect";
  auto pong = encodeWireMessage(reply);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (writeFrame(*tls.client, *ping) || !readFrame(*tls.server) || writeFrame(*tls.server, *pong) ||
        !readFrame(*tls.client)) {
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportLatency(state, micros);
}
BENCHMARK(BM_PlainTlsControlRoundTrip)->Unit(benchmark::kMicrosecond);

// The host is offered 16 entries of the same part in one call. The controller then receives 16
// messages, stopping at the first failure.
void BM_FramedPartThroughput(benchmark::State& state) {
  TlsPair tls = connect(state);
  if (!tls.client) return;
  auto controller = newFramedConn(tls.client);
  auto host = newFramedConn(tls.server);
  const std::vector<FrozenBytes> parts(kPartsPerIteration, tilePart());
  for (auto _ : state) {
    if (host->offerCapture(parts, {})) {
      state.SkipWithError("offer failed");
      break;
    }
    bool ok = true;
    for (int i = 0; i < kPartsPerIteration && ok; ++i) {
      WireMessage got;
      ok = !controller->receive(got);
    }
    if (!ok) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  // For example, 100 iterations report 100 × 16 × 65536 = 104,857,600 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPartsPerIteration * kPartBytes);
}
BENCHMARK(BM_FramedPartThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainTlsPartThroughput(benchmark::State& state) {
  TlsPair tls = connect(state);
  if (!tls.client) return;
  const FrozenBytes part = tilePart();
  for (auto _ : state) {
    // The writer runs beside the reader, as the pump does.
    auto writer = std::async(std::launch::async, [&]() -> Error {
      for (int i = 0; i < kPartsPerIteration; ++i) {
        if (Error e = writeFrame(*tls.server, *part)) return e;
      }
      return {};
    });
    bool ok = true;
    for (int i = 0; i < kPartsPerIteration && ok; ++i) ok = static_cast<bool>(readFrame(*tls.client));
    // get() waits for the writer. A failure on either side ends the benchmark.
    if (writer.get() || !ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPartsPerIteration * kPartBytes);
}
BENCHMARK(BM_PlainTlsPartThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wendlo::engine

BENCHMARK_MAIN();
