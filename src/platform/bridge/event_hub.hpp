#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/memory.hpp"
#include "platform/bridge/message.hpp"

// The event streams of the bridge: each reader of /events gets every event as a Server-Sent
// Events frame, from whichever thread emits it.
namespace tvl::platform::bridge {

// Event names reach the page inside the stream's framing, so they must not break it.
bool valid_event_name(std::string_view name);

// "event: <name>" and one "data:" line per line of the payload.
std::string sse_frame(std::string_view event, std::string_view payload);

class EventHub {
 public:
  // Far more than any number of pages would open.
  static constexpr std::size_t MAX_STREAMS = 256;
  // A reader is cut off once this much waits for it, what its connection is writing included. A
  // reading page takes its events at once; this leaves room for the burst of a Resume All over a
  // long history (some 25,000 records of the usual size) while it reads. Frames are shared among
  // the streams, so stalled readers together hold about this much, not this much each.
  static constexpr std::size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;

  // A new stream, or null when MAX_STREAMS are open.
  std::shared_ptr<StreamSource> subscribe();

  Status emit(std::string_view event, std::string_view payload);

  // Ends every stream, and those that come later at once.
  void close_all();

 private:
  class Stream;
  struct Entry {
    // Only compared: a stream that is ending is found without taking a share of it.
    const Stream* stream;
    std::weak_ptr<Stream> weak;
  };
  void drop(const Stream* stream);
  // After a stream that went, or was cut off, freed `freed` bytes of frames.
  void trim_after(std::size_t freed);
  // The open streams. Their shares are taken, and let go by the caller, outside the lock: a
  // stream whose last share goes ends and takes the lock itself.
  std::vector<std::shared_ptr<Stream>> open_streams();

  // First: it outlives the streams, which may ask it for a trim as they go.
  BackgroundTrim trim_;
  std::mutex mu_;
  std::vector<Entry> streams_;
  bool closed_ = false;
};

}  // namespace tvl::platform::bridge
