// PJL requests to a printing device over a raw TCP connection (echo, page count, status, variables, a caller's text).
//
// Design note. The request was first made on the main thread, pumping window
// messages while it waited. Here it runs in the calling thread (a console
// connection's thread, never the host loop) on an io_context of its own, so
// the host loop is never held up by a slow device. One request runs at a time
// in the whole process, as before: a process-wide mutex serialises them. Every
// wait is bounded: about 4 s to connect, then about 4 s for sending and the
// reply; the reply is complete 200 ms after the last data when nothing more
// has arrived. No failure escapes: an unreachable or silent device gives an
// empty reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vpas::monitor {

// The exact bytes of a PJL command (ESC = byte 27); empty for a number without
// a text of its own.
std::string_view PjlCommandText(int command);

struct PjlTimings {
  std::chrono::milliseconds connect{4000};  // the connect wait
  std::chrono::milliseconds reply{4000};    // sending and the whole reply
  std::chrono::milliseconds quiet{200};     // the pause after the last data that ends the reply
};

// A reply never grows beyond this; a device that keeps sending is cut here.
inline constexpr size_t kPjlMaxReplyBytes = 1024 * 1024;

// The Universal Exit Language sequence that opens and closes a PJL job.
inline constexpr std::string_view kPjlUel = "\033%-12345X";

// True when a caller's PJL text holds no control bytes other than the PJL
// framing: CR, LF and HT anywhere, ESC only as the first byte of a complete
// kPjlUel. Any other byte below 0x20, DEL, and an ESC elsewhere make it
// unsafe, since they would let a caller drive the device beyond PJL (another
// language's escape sequences, a job of its own). Bytes from 0x80 up pass.
bool IsSafePjlText(std::string_view text);

// Sends the command's bytes, or `text` instead when it is not empty, to the
// host of `address` (a leading "IP_" dropped; only an address with "."; the
// part before the first ":") on `pjlPort` (-1 reads as 9100) and returns the
// reply as received. Empty when nothing is to be sent, the address or port
// does not qualify, the connection fails or nothing arrives in time.
std::string PjlRequest(int command, std::string_view text, std::string_view address, int32_t pjlPort,
                       const PjlTimings& timings = {});

}  // namespace vpas::monitor
