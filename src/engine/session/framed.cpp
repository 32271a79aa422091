#include "engine/session/framed.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "core/guarded.hpp"
#include "engine/input/input_signals.hpp"
#include "engine/stream/tuning.hpp"

namespace wendlo::engine {
namespace {

using net::Clock;

// How often waitDrainOrKick looks at the part queue, the connection and the stop signal
// while it waits for input.
constexpr std::chrono::milliseconds kDrainTick{1};

// Unsent bytes the system may hold for the connection: about 13 ms at 10 Mbit/s. Parts
// beyond it wait in the part queue, where input can still drop them, and a part's write
// time then measures the link, as the stream's adaptation expects.
constexpr int kUnsentBytes = 16 * 1024;

}  // namespace

std::shared_ptr<framedConn> newFramedConn(std::shared_ptr<net::Conn> conn) {
  net::enableLowLatencyConn(*conn);
  net::limitUnsentConn(*conn, kUnsentBytes);
  auto framed = std::make_shared<framedConn>(framedConn::Passkey{}, std::move(conn));
  try {
    framed->pump_ = std::thread([raw = framed.get()] { raw->writePump(); });
  } catch (const std::system_error& e) {
    // Without its writer the connection is useless: it starts out failed.
    framed->fail(Error(std::string("cannot start a thread: ") + e.what()));
  }
  return framed;
}

framedConn::framedConn(Passkey, std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}

framedConn::~framedConn() {
  fail(errClosed());
  if (pump_.joinable()) pump_.join();
}

Error framedConn::send(const WireMessage& message) {
  if (Error e = err()) return e;
  auto raw = encodeWireMessage(message);
  if (!raw) return raw.error();
  auto done = std::make_shared<std::optional<Error>>();
  {
    std::unique_lock lock(chMu_);
    chCv_.wait(lock, [&] { return closed_ || ctrlCh_.size() < kControlQueueCapacity; });
    if (!closed_) {
      ctrlCh_.push_back(wireJob{std::move(raw).value(), done});
      chCv_.notify_all();
      chCv_.wait(lock, [&] { return done->has_value() || closed_; });
      if (done->has_value()) return **done;
    }
  }
  return errOrClosed();
}

Error framedConn::receive(WireMessage& message) {
  message = WireMessage{};
  std::array<uint8_t, kFrameHeaderSize> header{};
  if (Error e = net::readFull(*conn_, header)) return e;
  const uint32_t length = decodeFrameHeader(header);
  if (!wirePayloadLengthOk(length)) return errIncomingTooLarge();
  auto buffer = std::make_shared<std::vector<uint8_t>>(length);
  if (Error e = net::readFull(*conn_, *buffer)) return e;
  return decodeWirePayload(std::move(buffer), message);
}

void framedConn::fail(const Error& error) {
  setErr(error);
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard lock(chMu_);
      closed_ = true;
    }
    chCv_.notify_all();
    conn_->close();
  });
}

Error framedConn::err() const {
  std::lock_guard lock(errMu_);
  return writeErr_;
}

void framedConn::setErr(const Error& error) {
  if (!error) return;
  std::lock_guard lock(errMu_);
  if (!writeErr_) writeErr_ = error;
}

Error framedConn::errOrClosed() const {
  Error e = err();
  return e ? e : errClosed();
}

bool framedConn::isClosed() const {
  std::lock_guard lock(chMu_);
  return closed_;
}

Error framedConn::offerCapture(std::span<const FrozenBytes> parts, std::span<const Rect> rects) {
  if (Error e = err()) return e;
  if (parts.empty()) return {};
  for (const auto& part : parts) {
    if (!part || !wirePayloadLengthOk(part->size())) return errOutgoingTooLarge();
  }
  {
    std::lock_guard lock(partsMu_);
    parts_.insert(parts_.end(), parts.begin(), parts.end());
    partRects_.insert(partRects_.end(), rects.begin(), rects.end());
  }
  return signalParts();
}

Error framedConn::signalParts() {
  {
    std::lock_guard lock(chMu_);
    if (!closed_) {
      partsSig_ = true;
      chCv_.notify_all();
      return {};
    }
  }
  return errOrClosed();
}

size_t framedConn::pendingCount() const {
  std::lock_guard lock(partsMu_);
  return parts_.size();
}

FrozenBytes framedConn::popPart() {
  std::lock_guard lock(partsMu_);
  if (parts_.empty()) return nullptr;
  FrozenBytes part = std::move(parts_.front());
  parts_.pop_front();
  if (!partRects_.empty()) partRects_.pop_front();
  return part;
}

std::vector<Rect> framedConn::takePending() {
  std::lock_guard lock(partsMu_);
  std::vector<Rect> rects(partRects_.begin(), partRects_.end());
  parts_.clear();
  partRects_.clear();
  return rects;
}

bool linkQueueFull(const net::InFlight& inFlight) {
  const int64_t carried =
      inFlight.deliveryRate * inFlight.leastRoundTrip.count() / 1'000'000 * (100 + kQueuedRoundTripPercent) / 100;
  return inFlight.bytes > std::max(kLeastHeldInFlight, carried);
}

bool framedConn::linkQueued() {
  const auto inFlight = net::inFlightConn(*conn_);
  return inFlight && linkQueueFull(*inFlight);
}

DrainWait framedConn::waitDrainOrKick(const Signal& stop, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (err()) return {false, false};
    if (inputKick().tryConsume()) return {true, true};
    if (isClosed() || stop.isClosed()) return {false, false};
    const auto now = Clock::now();
    if ((pendingCount() == 0 && !linkQueued()) || now >= deadline) return {false, true};
    // Input must end the wait at once; the other sources are looked at every tick.
    if (inputKick().consume(std::min<Clock::duration>(kDrainTick, deadline - now))) return {true, true};
  }
}

Error framedConn::writeRaw(std::span<const uint8_t> payload, std::chrono::nanoseconds timeout) {
  if (!wirePayloadLengthOk(payload.size())) return errOutgoingTooLarge();
  conn_->setWriteDeadline(Clock::now() + timeout);
  const auto header = encodeFrameHeader(static_cast<uint32_t>(payload.size()));
  if (Error e = conn_->write(header)) return e;
  return conn_->write(payload);
}

bool framedConn::writeJob(const wireJob& job) {
  Error result = writeRaw(job.raw, kControlWriteTimeout);
  // Recorded before the sender wakes, so the sender finds the connection failed.
  setErr(result);
  if (job.done) {
    {
      std::lock_guard lock(chMu_);
      *job.done = result;
    }
    chCv_.notify_all();
  }
  if (result) {
    fail(result);
    return false;
  }
  return true;
}

bool framedConn::writePendingParts() {
  for (;;) {
    std::optional<wireJob> job;
    {
      std::lock_guard lock(chMu_);
      if (closed_) return false;
      if (!ctrlCh_.empty()) {
        job = std::move(ctrlCh_.front());
        ctrlCh_.pop_front();
      }
    }
    if (job) {
      chCv_.notify_all();  // room in ctrlCh
      if (!writeJob(*job)) return false;
      continue;
    }
    FrozenBytes part = popPart();
    if (!part) return true;
    const auto start = Clock::now();
    Error e = writeRaw(*part, kPartWriteTimeout);
    lastWriteNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    if (e) {
      fail(e);
      return false;
    }
  }
}

void framedConn::drainJobs(const Error& error) {
  {
    std::lock_guard lock(chMu_);
    for (auto& job : ctrlCh_) {
      if (job.done) *job.done = error;
    }
    ctrlCh_.clear();
  }
  chCv_.notify_all();
}

void framedConn::writePump() {
  const Error thrown = guarded("write pump: ", [this] {
    for (;;) {
      std::optional<wireJob> job;
      {
        std::unique_lock lock(chMu_);
        chCv_.wait(lock, [&] { return closed_ || !ctrlCh_.empty() || partsSig_; });
        if (closed_) return;
        if (!ctrlCh_.empty()) {
          job = std::move(ctrlCh_.front());
          ctrlCh_.pop_front();
        } else {
          partsSig_ = false;
        }
      }
      if (job) {
        chCv_.notify_all();  // room in ctrlCh
        if (!writeJob(*job)) return;
        continue;
      }
      bool healthy = writePendingParts();
      // Parts offered while the queue was being emptied need no new token.
      while (healthy && pendingCount() > 0) healthy = writePendingParts();
      if (!healthy) return;
    }
  });
  if (thrown) fail(thrown);
  drainJobs(errOrClosed());
}

}  // namespace wendlo::engine
