#include "platform/bridge/event_hub.hpp"

#include <algorithm>

namespace tvl::platform::bridge {

namespace {

using Piece = StreamSource::Piece;

// What a stream that goes, or is cut off, must have freed for the heap to be trimmed: its frames
// are small, and the allocator would keep their pages for good.
constexpr std::size_t TRIM_AFTER_BYTES = std::size_t{1} << 20;

// Lets the frames go; gives the bytes of those no other stream shared.
std::size_t release(std::vector<Piece>& frames) {
  std::size_t freed = 0;
  for (auto& frame : frames) {
    if (frame.use_count() == 1) freed += frame->size();
    frame.reset();
  }
  frames.clear();
  return freed;
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '/';
  });
}

std::string sse_frame(std::string_view event, std::string_view payload) {
  std::string frame = "event: ";
  frame += event;
  frame += '\n';
  // Each line of the payload goes in a data line of its own; a reader joins them again.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = payload.find_first_of("\r\n", start);
    frame += "data: ";
    frame += payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    frame += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (payload[end] == '\r' && start < payload.size() && payload[start] == '\n') ++start;
  }
  frame += '\n';
  return frame;
}

// One reader's queue. The connection that writes it holds it; the hub only looks at it.
class EventHub::Stream final : public StreamSource {
 public:
  Stream(EventHub& hub, bool closed) : hub_(hub), closed_(closed) {
    // A first comment tells the reader that it is subscribed.
    static const auto connected = std::make_shared<const std::string>(": connected\n\n");
    queue_.push_back(connected);
    bytes_ = connected->size();
  }

  ~Stream() override {
    hub_.drop(this);
    hub_.trim_after(release(queue_));
  }

  Taken take() override {
    std::lock_guard lock(mu_);
    // What the last call gave has gone out by now.
    bytes_ -= taken_bytes_;
    taken_bytes_ = bytes_;
    woken_ = false;
    Taken out;
    out.pieces.swap(queue_);
    out.ended = closed_;
    return out;
  }

  bool cut_off() const override {
    std::lock_guard lock(mu_);
    return cut_;
  }

  void on_more(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

  std::string_view idle_text() const override { return ": keep-alive\n\n"; }

  void push(const Piece& frame) {
    std::vector<Piece> dropped;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (bytes_ + frame->size() > MAX_QUEUED_BYTES) {
        // Too far behind to catch up: it is let go, and the page reads the state again.
        closed_ = cut_ = true;
        dropped.swap(queue_);
        if (wake_) wake_();
      } else {
        queue_.push_back(frame);
        bytes_ += frame->size();
        // One wake until the connection takes: a burst is one write, not one per event.
        if (!woken_ && wake_) {
          wake_();
          woken_ = true;
        }
      }
    }
    hub_.trim_after(release(dropped));
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (wake_) wake_();
  }

 private:
  EventHub& hub_;
  mutable std::mutex mu_;
  std::vector<Piece> queue_;
  // What waits and what the connection is writing.
  std::size_t bytes_ = 0;
  std::size_t taken_bytes_ = 0;
  bool closed_;
  bool cut_ = false;
  bool woken_ = false;
  std::function<void()> wake_;
};

std::shared_ptr<StreamSource> EventHub::subscribe() {
  // Declared before the lock: should the insert fail, the stream ends after the lock is let go.
  std::shared_ptr<Stream> stream;
  std::lock_guard lock(mu_);
  std::erase_if(streams_, [](const Entry& e) { return e.weak.expired(); });
  if (streams_.size() >= MAX_STREAMS) return nullptr;
  // A stop that has already closed the others must not wait for this one.
  stream = std::make_shared<Stream>(*this, closed_);
  streams_.push_back({stream.get(), stream});
  return stream;
}

void EventHub::trim_after(std::size_t freed) {
  if (freed >= TRIM_AFTER_BYTES) trim_.request();
}

void EventHub::drop(const Stream* stream) {
  std::lock_guard lock(mu_);
  std::erase_if(streams_, [&](const Entry& e) { return e.stream == stream || e.weak.expired(); });
}

std::vector<std::shared_ptr<EventHub::Stream>> EventHub::open_streams() {
  std::vector<std::weak_ptr<Stream>> weak;
  {
    std::lock_guard lock(mu_);
    weak.reserve(streams_.size());
    for (const auto& e : streams_) weak.push_back(e.weak);
  }
  std::vector<std::shared_ptr<Stream>> streams;
  streams.reserve(weak.size());
  for (const auto& w : weak)
    if (auto s = w.lock()) streams.push_back(std::move(s));
  return streams;
}

Status EventHub::emit(std::string_view event, std::string_view payload) {
  if (!valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  // One frame for every stream: stalled readers share it instead of holding a copy each.
  const auto frame = std::make_shared<const std::string>(sse_frame(event, payload));
  for (const auto& s : open_streams()) s->push(frame);
  return {};
}

void EventHub::close_all() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  for (const auto& s : open_streams()) s->close();
}

}  // namespace tvl::platform::bridge
