#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tvl::test {

// Sets environment variables for one test and puts the earlier values back when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  // One variable, for a scope that needs no more.
  ScopedEnvironment(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) put(name, value);
  }

  // std::nullopt unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tvl::test
