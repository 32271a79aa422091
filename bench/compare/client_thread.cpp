#include "compare/client_thread.hpp"

namespace wendlo::bench {

Result<std::unique_ptr<ClientThread>> ClientThread::start(std::function<Error()> enter) {
  std::unique_ptr<ClientThread> t(new ClientThread());
  t->thread_ = std::thread([self = t.get(), enter = std::move(enter)] { self->loop(enter); });
  Error failed;
  {
    std::unique_lock lock(t->mu_);
    t->cv_.wait(lock, [&] { return t->entered_; });
    failed = t->enterError_;
  }
  if (failed) return failed;  // the destructor stops the thread
  return t;
}

ClientThread::~ClientThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ClientThread::loop(const std::function<Error()>& enter) {
  const Error e = enter ? enter() : Error();
  {
    std::lock_guard lock(mu_);
    entered_ = true;
    enterError_ = e;
  }
  cv_.notify_all();
  if (e) return;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      job = std::move(job_);
      job_ = nullptr;
    }
    job();
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
}

void ClientThread::run(const std::function<void()>& job) {
  std::unique_lock lock(mu_);
  done_ = false;
  job_ = job;
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_; });
}

}  // namespace wendlo::bench
