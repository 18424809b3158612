#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tvl {

// A chain of messages, outermost first. Commands reply with the outermost one;
// start-up failures and logs may show the whole chain.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error under a new outer message.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& outer() const { return chain_.front(); }
  const std::string& root() const { return chain_.back(); }
  const std::vector<std::string>& chain() const { return chain_; }

  // "outer: cause: root", for diagnostics.
  std::string full() const {
    std::string s;
    for (const auto& m : chain_) {
      if (!s.empty()) s += ": ";
      s += m;
    }
    return s;
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Adds an outer message to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace tvl

// Propagates a failure: TVL_TRY(expr) for Status, TVL_TRY_ASSIGN(var, expr) for Result<T>.
#define TVL_CONCAT_INNER(a, b) a##b
#define TVL_CONCAT(a, b) TVL_CONCAT_INNER(a, b)
#define TVL_TRY(expr)                                                       \
  do {                                                                      \
    auto&& tvl_try_r_ = (expr);                                             \
    if (!tvl_try_r_) return std::unexpected<::tvl::Error>(tvl_try_r_.error()); \
  } while (0)
#define TVL_TRY_ASSIGN_IMPL(tmp, var, expr)                              \
  auto tmp = (expr);                                                     \
  if (!tmp) return std::unexpected<::tvl::Error>(std::move(tmp).error()); \
  var = std::move(*tmp)
#define TVL_TRY_ASSIGN(var, expr) TVL_TRY_ASSIGN_IMPL(TVL_CONCAT(tvl_try_tmp_, __LINE__), var, expr)
