#pragma once
// Libraries opened by path and their C functions bound by name, so that the macOS backends
// and the window's bridge build without any Apple header. The same loader opens a shared
// library anywhere. An opened library stays loaded for the life of the process.
//
// Threading: every function may be called from any thread.

#include <string>
#include <utility>

#include "core/result.hpp"

namespace wendlo::platform {

// An opened library. Copies refer to the same library, which is never closed.
class Framework {
 public:
  const std::string& path() const { return path_; }

 private:
  friend Result<Framework> loadFramework(const std::string& path);
  friend Result<void*> findSymbol(const Framework& framework, const char* name);
  Framework(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  void* handle_;
  std::string path_;
};

// Opens the library at path with lazy, global binding. On failure the error is the
// loader's own text.
Result<Framework> loadFramework(const std::string& path);

// The address of the symbol `name`; on failure the error is the loader's own text.
Result<void*> findSymbol(const Framework& framework, const char* name);

// The C function `name` as Fn, a pointer to a function of its exact C signature.
template <typename Fn>
Result<Fn> bindSymbol(const Framework& framework, const char* name) {
  Result<void*> symbol = findSymbol(framework, name);
  if (!symbol) return symbol.error();
  return reinterpret_cast<Fn>(*symbol);
}

// The same into out, which is left alone on failure.
template <typename Fn>
Error bindSymbol(const Framework& framework, const char* name, Fn& out) {
  Result<Fn> bound = bindSymbol<Fn>(framework, name);
  if (!bound) return bound.error();
  out = *bound;
  return {};
}

}  // namespace wendlo::platform
