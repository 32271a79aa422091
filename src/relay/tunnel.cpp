/*
 * Moves bytes between a host end and a controller end. A Registration keeps one read pending on an
 * idle host; after a Tunnel joins, that read's result becomes the first host read, stashed if it
 * lands before the ready lines are out. Each direction loops read, write, optional pacing and read
 * again. Every error ends in finish().
 */
#include "relay/tunnel.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "relayauth/names.hpp"

namespace wendlo::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Large enough for full-speed forwarding, small enough that hundreds of tunnels stay cheap.
constexpr size_t kForwardBuffer = 64 * 1024;
}  // namespace

void Registration::watch(std::function<void(Registration&)> onGone) {
  // onGone is stored before the read starts so that the completion sees it.
  onGone_ = std::move(onGone);
  end_->readSome(asio::buffer(idleBuffer_),
                 [self = shared_from_this()](error_code ec, size_t n) { self->onIdleRead(ec, n); });
}

void Registration::joinTo(const std::shared_ptr<Tunnel>& tunnel) {
  std::lock_guard lock(mu_);
  tunnel_ = tunnel;
  joined_ = true;
}

void Registration::onIdleRead(error_code ec, size_t n) {
  std::shared_ptr<Tunnel> tunnel;
  bool joined;
  {
    std::lock_guard lock(mu_);
    // joined_ tells a tunnel that already ended, whose weak pointer has expired, apart from no
    // join at all, so an ended tunnel's completion neither closes nor reports.
    tunnel = tunnel_.lock();
    joined = joined_;
  }
  if (tunnel) {
    tunnel->firstHostRead(ec, idleBuffer_.data(), n);
    return;
  }
  if (joined) return;  // the tunnel already ended
  // A host speaks only after its ready line: bytes now, or an error, end the registration.
  end_->close();
  if (onGone_) {
    // Moved out first, so onGone runs at most once.
    auto onGone = std::move(onGone_);
    onGone(*this);
  }
}

Tunnel::Tunnel(std::shared_ptr<TunnelEnd> hostSide, std::shared_ptr<TunnelEnd> controllerSide,
               std::shared_ptr<Registration> registration, TunnelOptions options, asio::any_io_executor timers,
               std::function<void(const TunnelStats&)> onEnd, std::atomic<uint64_t>* bytesRelayed)
    : registration_(std::move(registration)), options_(options), onEnd_(std::move(onEnd)), bytesRelayed_(bytesRelayed) {
  toController_.from = hostSide;
  toController_.to = controllerSide;
  toHost_.from = controllerSide;
  toHost_.to = hostSide;
  if (options_.bytesPerSecond > 0) {
    toController_.pacer = std::make_unique<asio::steady_timer>(timers);
    toHost_.pacer = std::make_unique<asio::steady_timer>(timers);
  }
}

void Tunnel::start() {
  // Joined before any ready line is written, so an idle read completing from now on reaches
  // firstHostRead instead of ending the registration.
  if (registration_) registration_->joinTo(shared_from_this());
  const asio::const_buffer ready(relayauth::kReadyLine.data(), relayauth::kReadyLine.size());
  {
    std::lock_guard lock(mu_);
    // Counted before either write starts, so a fast first completion cannot reach zero early; with
    // both flags set this is 2, and begin() runs after the second write.
    readyPending_ = (options_.readyToHost ? 1 : 0) + (options_.readyToController ? 1 : 0);
  }
  if (!options_.readyToHost && !options_.readyToController) {
    begin();
    return;
  }
  auto self = shared_from_this();
  if (options_.readyToHost) toHost_.to->write(ready, [self](error_code ec) { self->readyWritten(ec); });
  if (options_.readyToController) toController_.to->write(ready, [self](error_code ec) { self->readyWritten(ec); });
}

void Tunnel::readyWritten(error_code ec) {
  if (ec) {
    finish();
    return;
  }
  bool last;
  {
    std::lock_guard lock(mu_);
    last = --readyPending_ == 0;
  }
  if (last) begin();
}

void Tunnel::begin() {
  toController_.buffer.resize(kForwardBuffer);
  toHost_.buffer.resize(kForwardBuffer);
  // toHost_ reads the controller. The host side is read afresh only when there is no registration;
  // otherwise the idle read covers it.
  readNext(toHost_);
  if (!registration_) {
    readNext(toController_);
    return;
  }
  bool stashed;
  {
    std::lock_guard lock(mu_);
    begun_ = true;
    stashed = stashed_;
  }
  // Otherwise the idle read is still in flight and arrives through firstHostRead.
  if (stashed) forward(toController_, stashedError_, registration_->idleBuffer_.data(), stashedBytes_);
}

void Tunnel::firstHostRead(error_code ec, const uint8_t* data, size_t n) {
  {
    std::lock_guard lock(mu_);
    // Before begin() the result waits in the stash; its bytes stay in idleBuffer_, which nothing
    // reads into again.
    if (!begun_) {
      stashed_ = true;
      stashedError_ = ec;
      stashedBytes_ = n;
      return;
    }
  }
  forward(toController_, ec, data, n);
}

void Tunnel::readNext(Direction& d) {
  if (finished_) return;
  d.from->readSome(asio::buffer(d.buffer), [self = shared_from_this(), &d](error_code ec, size_t n) {
    self->forward(d, ec, d.buffer.data(), n);
  });
}

void Tunnel::forward(Direction& d, error_code ec, const uint8_t* data, size_t n) {
  if (ec || finished_) {
    finish();
    return;
  }
  if (n == 0) {
    readNext(d);
    return;
  }
  d.bytes += n;
  bytesRelayed_->fetch_add(n, std::memory_order_relaxed);
  d.to->write(asio::const_buffer(data, n), [self = shared_from_this(), &d, n](error_code ec) {
    if (ec) {
      self->finish();
      return;
    }
    self->paceThenRead(d, n);
  });
}

void Tunnel::paceThenRead(Direction& d, size_t n) {
  if (!d.pacer) {
    readNext(d);
    return;
  }
  // A token bucket without a burst: each byte earns the next read 1/rate seconds later.
  const auto now = std::chrono::steady_clock::now();
  if (d.nextRead < now) d.nextRead = now;
  // For example, 65536 bytes at 1,000,000 B/s move the next read 65,536,000 ns (about 65.5 ms)
  // later. A past nextRead was raised to now first, so idle time earns no credit.
  d.nextRead += std::chrono::nanoseconds(n * 1'000'000'000ull / options_.bytesPerSecond);
  if (d.nextRead <= now) {
    readNext(d);
    return;
  }
  // The timer lives on the tunnel's strand, where finish() cancels it too.
  asio::dispatch(d.pacer->get_executor(), [self = shared_from_this(), &d] {
    if (self->finished_) return;
    d.pacer->expires_at(d.nextRead);
    d.pacer->async_wait([self, &d](error_code ec) {
      if (ec) {
        self->finish();
        return;
      }
      self->readNext(d);
    });
  });
}

void Tunnel::finish() {
  // Only the first caller closes the ends and runs onEnd; closing each direction's from side
  // closes both ends.
  if (finished_.exchange(true)) return;
  toController_.from->close();
  toHost_.from->close();
  if (toController_.pacer) {
    // Cancelled on the timers' strand, where waits are armed; a cancelled wait completes with an
    // error and its finish() call returns at once.
    asio::post(toController_.pacer->get_executor(), [self = shared_from_this()] {
      self->toController_.pacer->cancel();
      self->toHost_.pacer->cancel();
    });
  }
  TunnelStats stats;
  stats.hostToController = toController_.bytes;
  stats.controllerToHost = toHost_.bytes;
  stats.duration = std::chrono::steady_clock::now() - started_;
  if (onEnd_) onEnd_(stats);
}

}  // namespace wendlo::relay
