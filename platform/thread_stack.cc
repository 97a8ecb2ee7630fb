// Thread stack sizes through the POSIX thread attributes.
#include "platform/thread_stack.h"

#include <pthread.h>

namespace vpas::platform {

// Builds a one-off attribute object only to install its stack size as the process default.
bool SetDefaultThreadStack(size_t bytes) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // The default changes only when the size was accepted, and the attributes are destroyed whether
  // or not it did.
  const bool set =
      pthread_attr_setstacksize(&attributes, bytes) == 0 && pthread_setattr_default_np(&attributes) == 0;
  pthread_attr_destroy(&attributes);
  return set;
}

void RunOnLargeStack(const std::function<void()>& fn) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    fn();
    return;
  }
  // A lambda without captures converts to the plain function pointer pthread_create needs; it
  // calls fn through the address passed as the argument.
  const auto body = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, kLargeThreadStack) == 0 &&
                       pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attributes);
  // If setting the size or starting the thread failed, fn runs on the caller's own stack.
  if (!started) {
    fn();
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace vpas::platform
