// Every throw passes here first, so the failure guard can report the stack as it was at the
// throw point; the real __cxa_throw is then called unchanged. This file includes nothing that
// declares __cxa_throw, and is built without the shared precompiled header, so the definition
// matches the compiler's own declaration.
#include <dlfcn.h>

namespace nubo::util::detail {
void captureThrow(void* object) noexcept;  // guard.cpp
}

extern "C" [[noreturn]] void __cxa_throw(void* obj, void* type, void (*dest)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  nubo::util::detail::captureThrow(obj);
  real(obj, type, dest);
  __builtin_unreachable();
}
