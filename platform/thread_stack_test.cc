// Thread stack sizes: the default a server sets reaches std::thread, and the large stack is really large.
#include "platform/thread_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace vpas::platform {
namespace {

size_t StackOfThisThread() {
  pthread_attr_t attributes;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(ThreadStackTest, TheDefaultReachesStdThreadAndTheLargeStackIsLarge) {
  pthread_attr_t original;
  ASSERT_EQ(pthread_getattr_default_np(&original), 0);
  ASSERT_TRUE(SetDefaultThreadStack(kServerThreadStack));
  size_t small = 0;
  size_t large = 0;
  std::thread session([&] {
    small = StackOfThisThread();
    // a deep caller gets its large stack even from a small-stacked thread
    RunOnLargeStack([&] { large = StackOfThisThread(); });
  });
  session.join();
  pthread_setattr_default_np(&original);
  pthread_attr_destroy(&original);
  EXPECT_EQ(small, kServerThreadStack);
  EXPECT_GE(large, kLargeThreadStack);
}

}  // namespace
}  // namespace vpas::platform
