// Thread stack sizes: small stacks for the server's many threads, a large one for the few deep callers.
//
// Design note. A server watches hundreds of queues with a thread each (plus
// watchers and pollers); the default 8 MiB stack per thread reserves gigabytes
// of address space and keeps whatever a deep call once touched. The server
// sets a small default at start, before its first thread; the few callers
// into deep third-party code (Ghostscript, the metafile renderer) run it on a
// thread of their own with a large stack and wait for it.
#pragma once

#include <cstddef>
#include <functional>

namespace vpas::platform {

// The stack of the threads the server starts: ample for its own code, SQLite,
// net-snmp and libcurl. Sanitizers need several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kServerThreadStack = size_t{1} << 20;
#else
inline constexpr size_t kServerThreadStack = size_t{256} << 10;
#endif

// The stack RunOnLargeStack gives its function.
inline constexpr size_t kLargeThreadStack = size_t{8} << 20;

// Makes `bytes` the stack size of every thread created afterwards without
// attributes of its own (std::thread included). False when the system refused.
bool SetDefaultThreadStack(size_t bytes);

// Runs fn on a new thread with a kLargeThreadStack stack and returns when it
// has finished. When no thread can be started, fn runs on the caller's thread.
void RunOnLargeStack(const std::function<void()>& fn);

}  // namespace vpas::platform
