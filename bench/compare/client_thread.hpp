#pragma once
// A thread for the client side of the benchmark. On the slow link it first moves into the
// client's network namespace, so that the sockets and threads the clients create there
// (the engine's tasks, the RFB reader and writer) are on the client's side of the link.
//
// Threading: run() may be called from one thread at a time; it waits for the job.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/result.hpp"

namespace wendlo::bench {

class ClientThread {
 public:
  // Starts the thread and runs enter on it first; its error fails the start.
  static Result<std::unique_ptr<ClientThread>> start(std::function<Error()> enter);
  ~ClientThread();
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  // Runs job on the thread and returns when it has.
  void run(const std::function<void()>& job);

 private:
  ClientThread() = default;
  void loop(const std::function<Error()>& enter);

  std::mutex mu_;  // guards job_, done_, entered_, enterError_ and stop_
  std::condition_variable cv_;
  std::function<void()> job_;
  bool done_ = false;
  bool entered_ = false;
  Error enterError_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace wendlo::bench
