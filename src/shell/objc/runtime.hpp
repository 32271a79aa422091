#pragma once
// The Objective-C runtime through its C interface, the same code for Apple's runtime and
// GCC's (GNUstep): the runtime and AppKit are loaded by name, a message is sent by looking
// its method's implementation up and calling that as a C function of the exact type (which
// also returns rectangles by value on both, with no special trampoline), and the program's
// own classes get program functions as methods. No Objective-C header is needed.
//
// Threading: load() runs once on the main thread before any other function here; after it,
// everything here may be called from any thread (AppKit itself is for the main thread).

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "shell/geometry.hpp"

namespace wendlo::shell::objc {

using id = void*;     // any object; nil is nullptr
using SEL = void*;    // an opaque selector handle
using Class = void*;  // a class object (also an id)
using IMP = void (*)();
inline constexpr id nil = nullptr;

// BOOL is one byte holding 0 or 1 on every target (unsigned char with GCC's runtime, signed
// char on Intel Macs, bool on Apple silicon), so a uint8_t passes and returns as each of them.
using BOOL = uint8_t;
inline constexpr BOOL YES = 1;
inline constexpr BOOL NO = 0;
// NSInteger and NSUInteger are 64 bits wide on every target we run on.
using NSInteger = int64_t;
using NSUInteger = uint64_t;

// Loads AppKit (with RTLD_GLOBAL, so its classes register) and the runtime, and resolves the
// runtime's functions. The error is the loader's text.
Error load(const char* appKitLibrary, const char* runtimeLibrary);
bool loaded();
// True on GCC's runtime, i.e. AppKit is GNUstep's.
bool gnustep();

// The class of that name, or nil.
Class getClass(const char* name);
SEL registerSelector(const char* name);
// The implementation a message to receiver would run (receiver not nil).
IMP lookup(id receiver, SEL selector);
// An exported global of the loaded libraries (NSString constants and the like), or nullptr.
void* symbol(const char* name);

// A string literal usable as a template argument, so that each selector and class name is
// resolved once per process and then read from a static.
template <size_t N>
struct Name {
  constexpr Name(const char (&text)[N]) {  // NOLINT(google-explicit-constructor)
    for (size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  char chars[N];
};

}  // namespace wendlo::shell::objc

namespace wendlo::shell::objc::literals {

template <Name name>
SEL operator""_sel() {
  static const SEL resolved = registerSelector(name.chars);
  return resolved;
}

template <Name name>
Class operator""_cls() {
  static const Class resolved = getClass(name.chars);
  return resolved;
}

}  // namespace wendlo::shell::objc::literals

namespace wendlo::shell::objc {

using namespace literals;

// Only types whose C calling convention matches the Objective-C type they stand for, so that
// a plain int or bool never reaches a method that reads 64 bits or a BOOL.
template <typename T>
inline constexpr bool kMessageArgument =
    std::is_pointer_v<T> || std::is_same_v<T, BOOL> || std::is_same_v<T, uint16_t> || std::is_same_v<T, NSInteger> ||
    std::is_same_v<T, NSUInteger> || std::is_same_v<T, double> || std::is_same_v<T, nsPoint> ||
    std::is_same_v<T, nsSize> || std::is_same_v<T, nsRect>;

// Sends a message; R and every argument type must be the method's exact C types. A message
// to nil does nothing and answers zero, as in Objective-C.
template <typename R = void, typename... Args>
R send(id receiver, SEL selector, Args... args) {
  static_assert((kMessageArgument<Args> && ...),
                "pass id, BOOL, unsigned short, NSInteger, NSUInteger, double or a geometry record");
  static_assert(std::is_void_v<R> || kMessageArgument<R>, "answer type must be one of the message argument types");
  if (receiver == nullptr) return R();
  auto function = reinterpret_cast<R (*)(id, SEL, Args...)>(lookup(receiver, selector));
  return function(receiver, selector, args...);
}

// respondsToSelector:, for selectors that not every AppKit has.
bool responds(id receiver, SEL selector);

// A method of a class made at run time. types is the Objective-C type encoding; empty takes
// the encoding of the superclass's method of the same selector (for overrides).
struct MethodSpec {
  const char* selector;
  IMP implementation;
  std::string types;
};

// Gives an existing class's method a new implementation.
Error replaceMethod(Class cls, SEL selector, IMP implementation);

// Creates, fills and registers a class; fails when the name is taken or the runtime refuses.
Result<Class> makeClass(const char* name, const char* superclass, const std::vector<MethodSpec>& methods);

// Type encodings for methods the superclass does not have: "v@:" plus the arguments, with the
// runtime's own letter for BOOL.
std::string voidMethodTypes(size_t objectArguments);
std::string boolMethodTypes(size_t objectArguments);

// Casts a function to an IMP for MethodSpec.
template <typename F>
IMP imp(F* function) {
  return reinterpret_cast<IMP>(function);
}

// An autorelease pool for the current scope: AppKit work outside the run loop needs one, and
// so does a background thread that sends a message.
class AutoreleasePool {
 public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  id pool_;
};

}  // namespace wendlo::shell::objc
