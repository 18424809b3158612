/*
 * Implements a shared change counter: a Signal, its subscriptions and their hook guards all hold
 * the same Channel through shared_ptr, so a subscription or guard stays usable after the Signal is
 * destroyed. The counter, the hook list and a subscription's seen value are read and written only
 * under the channel mutex, and raise bumps the counter, wakes waiters and calls hooks in one
 * locked step.
 */
#include "engine/signal.hpp"

#include <algorithm>

namespace tvl::engine {

Signal::Signal() : channel_(std::make_shared<Channel>()) {}

void Signal::raise() {
  std::lock_guard lock(channel_->mu);
  ++channel_->counter;
  channel_->cv.notify_all();
  // Under the lock, so a hook never runs after its guard has been dropped.
  for (auto& [id, hook] : channel_->hooks) hook();
}

std::uint64_t Signal::value() const {
  std::lock_guard lock(channel_->mu);
  return channel_->counter;
}

Signal::Subscription Signal::subscribe() const {
  std::lock_guard lock(channel_->mu);
  return Subscription(channel_, channel_->counter);
}

bool Signal::Subscription::has_changed() const {
  std::lock_guard lock(channel_->mu);
  return channel_->counter != seen_;
}

void Signal::Subscription::mark_seen() {
  std::lock_guard lock(channel_->mu);
  seen_ = channel_->counter;
}

bool Signal::Subscription::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(channel_->mu);
  // The predicate absorbs spurious wakeups and returns at once when a raise came before the wait
  // began, since seen_ already lags the counter then.
  const bool changed = channel_->cv.wait_until(lock, deadline, [&] { return channel_->counter != seen_; });
  if (changed) seen_ = channel_->counter;
  return changed;
}

Signal::Subscription::HookGuard Signal::Subscription::add_wake_hook(std::function<void()> hook) {
  std::lock_guard lock(channel_->mu);
  // Ids start at 1 and only grow, so release erases exactly this guard's hook.
  const std::uint64_t id = channel_->next_hook_id++;
  channel_->hooks.emplace_back(id, std::move(hook));
  return HookGuard(channel_, id);
}

Signal::Subscription::HookGuard::HookGuard(HookGuard&& other) noexcept
    : channel_(std::move(other.channel_)), id_(other.id_) {
  // A moved-from guard holds no channel, so its destructor's release does nothing.
  other.channel_.reset();
}

Signal::Subscription::HookGuard& Signal::Subscription::HookGuard::operator=(HookGuard&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
    id_ = other.id_;
    other.channel_.reset();
  }
  return *this;
}

Signal::Subscription::HookGuard::~HookGuard() {
  release();
}

void Signal::Subscription::HookGuard::release() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mu);
    std::erase_if(channel_->hooks, [&](const auto& entry) { return entry.first == id_; });
  }
  // Dropping the channel makes a second release a no-op.
  channel_.reset();
}

}  // namespace tvl::engine
