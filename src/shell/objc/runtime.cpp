/*
 * Loads the Objective-C runtime and AppKit, binds the runtime's C functions into one static table,
 * and serves lookups, class creation and method replacement from that table. load() must succeed
 * before anything else here is called. It binds eight functions unconditionally, then either GCC's
 * objc_msg_lookup or Apple's object_getClass and class_getMethodImplementation pair; gnustep() and
 * lookup() branch on which one was bound. makeClass builds a class from MethodSpecs and borrows
 * the superclass's type encoding when a spec gives none.
 */
#include "shell/objc/runtime.hpp"

#include <dlfcn.h>

#include "platform/framework.hpp"

namespace wendlo::shell::objc {
namespace {

using Method = void*;

// Every pointer starts null. lookup() takes the GCC path when msgLookup is set and the Apple pair
// otherwise.
struct RuntimeFunctions {
  Class (*getClass)(const char*) = nullptr;
  SEL (*registerName)(const char*) = nullptr;
  // GCC's runtime has no objc_msgSend: objc_msg_lookup answers the implementation.
  IMP (*msgLookup)(id, SEL) = nullptr;
  // Apple's runtime: the receiver's class, then the class's implementation.
  Class (*objectGetClass)(id) = nullptr;
  IMP (*classMethodImplementation)(Class, SEL) = nullptr;
  Class (*allocateClassPair)(Class, const char*, size_t) = nullptr;
  BOOL (*classAddMethod)(Class, SEL, IMP, const char*) = nullptr;
  void (*registerClassPair)(Class) = nullptr;
  Method (*classInstanceMethod)(Class, SEL) = nullptr;
  const char* (*methodTypeEncoding)(Method) = nullptr;
  IMP (*methodSetImplementation)(Method, IMP) = nullptr;
};

// Written once by load() before any other thread exists; read-only afterwards.
RuntimeFunctions fn;
// Set only after every required function is bound, so a failed load() leaves it false and a later
// call binds again.
bool isLoaded = false;

// The first function a library lacks, by the loader's text.
class Binder {
 public:
  explicit Binder(const platform::Framework& library) : library_(library) {}
  template <typename F>
  bool operator()(const char* name, F& out) {
    Error e = platform::bindSymbol(library_, name, out);
    // Only the first failure is kept, so the message names the earliest symbol that could not be
    // bound.
    if (e && !missing_) missing_ = e;
    return !e;
  }
  const Error& missing() const { return missing_; }

 private:
  const platform::Framework& library_;
  Error missing_;
};

// The runtime's letter for BOOL, read from a method every NSObject has.
char boolLetter() {
  // Computed on the first call, which must come after load(). The first character of isProxy's
  // encoding is its return type, BOOL. It falls back to 'C', the encoding letter for unsigned
  // char, when the method or its encoding is missing.
  static const char letter = [] {
    Method m = fn.classInstanceMethod(getClass("NSObject"), registerSelector("isProxy"));
    const char* types = m != nullptr ? fn.methodTypeEncoding(m) : nullptr;
    return types != nullptr && types[0] != '\0' ? types[0] : 'C';
  }();
  return letter;
}

// Builds the result letter, then '@' for self and ':' for the selector, then one '@' per argument;
// for example, ('v', 2) gives "v@:@@".
std::string methodTypes(char result, size_t objectArguments) {
  std::string types{result};
  types += "@:";
  types.append(objectArguments, '@');
  return types;
}

}  // namespace

Error load(const char* appKitLibrary, const char* runtimeLibrary) {
  if (isLoaded) return {};
  Result<platform::Framework> runtime = platform::loadFramework(runtimeLibrary);
  if (!runtime) return runtime.error();
  // AppKit is loaded only so that its load succeeds; every symbol is bound from the runtime.
  if (Result<platform::Framework> appKit = platform::loadFramework(appKitLibrary); !appKit) return appKit.error();

  Binder bind(*runtime);
  bool ok = bind("objc_getClass", fn.getClass) && bind("sel_registerName", fn.registerName) &&
            bind("objc_allocateClassPair", fn.allocateClassPair) && bind("class_addMethod", fn.classAddMethod) &&
            bind("objc_registerClassPair", fn.registerClassPair) &&
            bind("class_getInstanceMethod", fn.classInstanceMethod) &&
            bind("method_getTypeEncoding", fn.methodTypeEncoding) &&
            bind("method_setImplementation", fn.methodSetImplementation);
  // A separate Binder is used so that an objc_msg_lookup missing on Apple's runtime is not
  // recorded as the error; in that case both Apple functions are required instead.
  if (ok && !Binder(*runtime)("objc_msg_lookup", fn.msgLookup)) {
    ok = bind("object_getClass", fn.objectGetClass) &&
         bind("class_getMethodImplementation", fn.classMethodImplementation);
  }
  if (!ok) return Error("the Objective-C runtime lacks " + bind.missing().message());
  isLoaded = true;
  return {};
}

bool loaded() { return isLoaded; }

bool gnustep() { return fn.msgLookup != nullptr; }

Class getClass(const char* name) { return fn.getClass(name); }

SEL registerSelector(const char* name) { return fn.registerName(name); }

// The receiver must not be nil; send() returns early for nil before it calls this.
IMP lookup(id receiver, SEL selector) {
  if (fn.msgLookup != nullptr) return fn.msgLookup(receiver, selector);
  return fn.classMethodImplementation(fn.objectGetClass(receiver), selector);
}

// RTLD_DEFAULT searches the global symbol scope and yields nullptr when no loaded library exports
// the name.
void* symbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

// Any nonzero answer counts as true, not only YES.
bool responds(id receiver, SEL selector) { return send<BOOL>(receiver, "respondsToSelector:"_sel, selector) != NO; }

Error replaceMethod(Class cls, SEL selector, IMP implementation) {
  Method m = fn.classInstanceMethod(cls, selector);
  if (m == nullptr) return Error("no method to replace");
  fn.methodSetImplementation(m, implementation);
  return {};
}

// The class is allocated, then every method is added, and only then is it registered; an error in
// the loop returns before registration.
Result<Class> makeClass(const char* name, const char* superclass, const std::vector<MethodSpec>& methods) {
  Class super = getClass(superclass);
  if (super == nullptr) return Error(std::string("class ") + superclass + " not found");
  Class cls = fn.allocateClassPair(super, name, 0);
  if (cls == nullptr) return Error(std::string("could not create class ") + name);
  for (const MethodSpec& m : methods) {
    SEL selector = registerSelector(m.selector);
    std::string types = m.types;
    // With empty types the override reuses the superclass method's encoding, and a selector the
    // superclass lacks fails.
    if (types.empty()) {
      Method inherited = fn.classInstanceMethod(super, selector);
      const char* encoding = inherited != nullptr ? fn.methodTypeEncoding(inherited) : nullptr;
      if (encoding == nullptr) return Error(std::string(superclass) + " has no method " + m.selector);
      types = encoding;
    }
    if (fn.classAddMethod(cls, selector, m.implementation, types.c_str()) == NO) {
      return Error(std::string("could not add ") + m.selector + " to " + name);
    }
  }
  fn.registerClassPair(cls);
  return cls;
}

std::string voidMethodTypes(size_t objectArguments) { return methodTypes('v', objectArguments); }

// For example, boolMethodTypes(1) gives the runtime's BOOL letter followed by "@:@".
std::string boolMethodTypes(size_t objectArguments) { return methodTypes(boolLetter(), objectArguments); }

// Made with alloc and init, and released once by the destructor; copying is deleted so that a pool
// is never released twice.
AutoreleasePool::AutoreleasePool() : pool_(send<id>(send<id>("NSAutoreleasePool"_cls, "alloc"_sel), "init"_sel)) {}

AutoreleasePool::~AutoreleasePool() { send(pool_, "release"_sel); }

}  // namespace wendlo::shell::objc
