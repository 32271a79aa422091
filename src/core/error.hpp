#pragma once
// Errors are values: a fixed text, an optional cause kept through wrapping,
// and a kind for the few errors callers test by identity.

#include <memory>
#include <string>
#include <utility>

namespace wendlo {

enum class ErrorKind {
  Other,
  Closed,       // use of a closed connection: the ordinary end of a session
  EndOfStream,  // the peer finished sending
  Timeout,      // a deadline passed
  Temporary,    // a passing shortage (descriptors, memory, threads): the same call may work shortly
};

class Error {
 public:
  // The empty error: success.
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : state_(std::make_shared<State>(State{std::move(message), kind, nullptr})) {}

  // "prefix" + cause's text, keeping cause (and its kind) for callers that inspect it.
  static Error wrap(const std::string& prefix, const Error& cause) {
    Error e;
    e.state_ = std::make_shared<State>(State{prefix + cause.message(), ErrorKind::Other, cause.state_});
    return e;
  }

  bool failed() const { return state_ != nullptr; }
  explicit operator bool() const { return failed(); }

  const std::string& message() const {
    static const std::string empty;
    return state_ ? state_->message : empty;
  }

  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind kind) const {
    for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
      if (s->kind == kind) return true;
    }
    return false;
  }

  // The wrapped error, or the empty error.
  Error cause() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }

 private:
  struct State {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> state_;
};

// The closed-connection error every session uses to end a connection.
inline Error errClosed() { return Error("use of closed network connection", ErrorKind::Closed); }
inline Error errEndOfStream() { return Error("EOF", ErrorKind::EndOfStream); }
inline Error errTimeout() { return Error("i/o timeout", ErrorKind::Timeout); }

}  // namespace wendlo
