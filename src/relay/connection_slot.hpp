#pragma once
// One counted connection: taken when a connection is accepted, given back when the
// last owner of the connection lets go.

#include <atomic>
#include <cstdint>
#include <memory>

namespace wendlo::relay {

class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::atomic<int64_t>* counter) : counter_(counter) {
    if (counter_) counter_->fetch_add(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : counter_(other.counter_) { other.counter_ = nullptr; }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    std::swap(counter_, other.counter_);
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  std::atomic<int64_t>* counter_ = nullptr;
};

}  // namespace wendlo::relay
