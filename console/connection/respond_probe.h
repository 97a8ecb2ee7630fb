// The liveness check of a server on this machine: "Ready?" to its respond port, "Ready" back.
#pragma once

namespace vpas::console {

// Connects to localhost:port, sends "Ready?" and waits up to `rounds` × 30 ms
// for the answer "Ready", the event loop turning meanwhile. False when nothing
// listens, the answer differs or time runs out; socket errors are not shown.
bool ServerAnswersReady(int port, int rounds = 100);

}  // namespace vpas::console
