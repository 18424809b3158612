#include "platform/bridge/event_hub.hpp"

#include <algorithm>

namespace tvl::platform::bridge {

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
    queue_.push_back(": connected\n\n");
  }
  ~Stream() override { hub_.drop(this); }

  std::string take(bool& ended) override {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& frame : queue_) out += frame;
    queue_.clear();
    ended = closed_;
    return out;
  }

  void on_more(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

  std::string_view idle_text() const override { return ": keep-alive\n\n"; }

  void push(const std::string& frame) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= MAX_QUEUED) {
      closed_ = true;
    } else {
      queue_.push_back(frame);
    }
    if (wake_) wake_();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (wake_) wake_();
  }

 private:
  EventHub& hub_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  bool closed_;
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
  const std::string frame = sse_frame(event, payload);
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
