#include "core/task_group.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace wendlo {

void TaskGroup::reapFinishedLocked(std::list<std::thread>& toJoin) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      toJoin.push_back(std::move((*it)->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Error TaskGroup::spawn(std::function<void()> task) {
  std::list<std::thread> finished;
  auto entry = std::make_shared<Task>();
  Error failed;
  {
    std::lock_guard lock(mu_);  // guards tasks_
    reapFinishedLocked(finished);
    // The thread starts under the lock so that its entry exists before it can finish.
    try {
      entry->thread = std::thread([this, entry, task = std::move(task)] {
        task();
        std::lock_guard doneLock(mu_);  // guards entry->done
        entry->done = true;
      });
      tasks_.push_back(entry);
    } catch (const std::system_error& e) {
      failed = Error(std::string("cannot start a thread: ") + e.what());
    }
  }
  for (auto& t : finished) t.join();
  return failed;
}

void TaskGroup::joinAll() {
  for (;;) {
    std::list<std::shared_ptr<Task>> taken;
    {
      std::lock_guard lock(mu_);  // guards tasks_
      taken.swap(tasks_);
    }
    if (taken.empty()) return;
    for (auto& t : taken) {
      if (t->thread.joinable()) t->thread.join();
    }
  }
}

}  // namespace wendlo
