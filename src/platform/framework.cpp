#include "platform/framework.hpp"

#include <dlfcn.h>

namespace wendlo::platform {
namespace {

// dlerror's text for the last failure, or the fallback when the loader kept none.
std::string loaderError(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

Result<Framework> loadFramework(const std::string& path) {
  (void)dlerror();
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (handle == nullptr) return Error(loaderError("cannot load " + path));
  return Framework(handle, path);
}

Result<void*> findSymbol(const Framework& framework, const char* name) {
  (void)dlerror();
  void* symbol = dlsym(framework.handle_, name);
  if (symbol == nullptr) return Error(loaderError(framework.path_ + " has no symbol " + name));
  return symbol;
}

}  // namespace wendlo::platform
