#pragma once
// TaskGroup: owns background threads so that none is ever detached and forgotten.
// The owner joins them all (joinAll or the destructor); finished threads are reaped
// whenever a new one starts, so a long-running owner does not accumulate them.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.hpp"

namespace wendlo {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  // Starts the task; a thread the system cannot create is an error and the task never runs.
  [[nodiscard]] Error spawn(std::function<void()> task);
  // Waits for every task, including ones started while waiting.
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // written under TaskGroup::mu_
  };
  void reapFinishedLocked(std::list<std::thread>& toJoin);

  std::mutex mu_;  // guards tasks_ and each Task::done
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace wendlo
