#include "compare/host_socket.hpp"

#include <chrono>
#include <cstdlib>

#include "support/child_process.hpp"

namespace wendlo::bench {

int64_t sumBytesAcked(const std::string& ssText) {
  static const std::string kField = "bytes_acked:";
  int64_t sum = 0;
  for (size_t at = ssText.find(kField); at != std::string::npos; at = ssText.find(kField, at + 1)) {
    sum += std::strtoll(ssText.c_str() + at + kField.size(), nullptr, 10);
  }
  return sum;
}

Result<int64_t> hostBytesAcked(int port, const std::vector<std::string>& prefix) {
  std::vector<std::string> command = prefix;
  for (const std::string& arg : {std::string("ss"), std::string("-tinH"), std::string("state"),
                                 std::string("established"), "( sport = :" + std::to_string(port) + " )"}) {
    command.push_back(arg);
  }
  auto ss = testing::ChildProcess::start(command, {.mergeStderr = false});
  if (!ss) return ss.error();
  const std::string text = (*ss)->readToEnd(std::chrono::seconds(5));
  if ((*ss)->waitExit(std::chrono::seconds(5)).value_or(-1) != 0) return Error("ss failed: " + text);
  if (text.find("bytes_acked:") == std::string::npos) {
    return Error("ss shows no connection on port " + std::to_string(port));
  }
  return sumBytesAcked(text);
}

}  // namespace wendlo::bench
