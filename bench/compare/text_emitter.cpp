#include "compare/text_emitter.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "compare/scenes.hpp"

namespace wendlo::bench {
namespace {

constexpr std::array<const char*, 32> kWords = {
    "the",    "screen", "frame",   "update", "window", "pixel",  "remote", "session", "input",   "latency", "link",
    "queue",  "host",   "client",  "tile",   "scroll", "region", "colour", "quality", "bytes",   "second",  "picture",
    "change", "moves",  "returns", "within", "across", "every",  "while",  "before",  "because", "after"};

// The n-th line: deterministic, so every run scrolls the same text.
std::string line(uint32_t n) {
  uint32_t state = n * 2654435761u + 12345u;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::string out;
  if (n % 9 == 0) return out;  // paragraph break
  const bool code = n % 23 < 6;
  if (code) out.append(2 + 2 * (next() % 4), ' ');
  const size_t length = 40 + next() % 130;
  while (out.size() < length) {
    out += kWords[next() % kWords.size()];
    out += code && next() % 5 == 0 ? "(" : " ";
  }
  out.resize(length);
  return out;
}

}  // namespace

int emitText(const std::string& stopFile) {
  auto due = std::chrono::steady_clock::now();
  for (uint32_t n = 0; ::access(stopFile.c_str(), F_OK) != 0; ++n) {
    std::printf("%4u  %s\n", n, line(n).c_str());
    std::fflush(stdout);
    due += kScrollLinePeriod;
    std::this_thread::sleep_until(due);
  }
  // Still text for the end of the scene; the player ends the xterm and us with it.
  for (;;) ::pause();
}

}  // namespace wendlo::bench
