/*
 * Drives the lookups for local app data, downloads and the user profile through a table of HOME,
 * XDG_DATA_HOME and XDG_DOWNLOAD_DIR values, each unset, empty, relative or absolute. A failed
 * lookup is written as std::nullopt. One ScopedEnvironment holds the changes across all cases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/known_folders.hpp"
#include "support/environment.hpp"

namespace tvl::platform {
namespace {

struct Env {
  const char* home;
  const char* xdg_data;
  const char* xdg_download;
};

// Turns a Result into its path string, or nullopt on failure, so an expected failure and an
// expected path compare with one EXPECT_EQ.
std::optional<std::string> text(const Result<std::filesystem::path>& r) {
  return r ? std::optional<std::string>(r->string()) : std::nullopt;
}

// An XDG variable counts only when it is absolute; empty or relative values fall back to HOME. For
// example, HOME=/home/u gives /home/u/.local/share and /home/u/Downloads. An empty or relative
// HOME fails all three lookups, while an unset HOME still lets absolute XDG paths resolve.
TEST(KnownFolders, XdgVariablesThenHome) {
  struct Case {
    Env env;
    std::optional<std::string> local_app_data, downloads, profile;
  } cases[] = {
      {{"/home/u", nullptr, nullptr}, "/home/u/.local/share", "/home/u/Downloads", "/home/u"},
      {{"/home/u", "/data", "/dl"}, "/data", "/dl", "/home/u"},
      {{"/home/u", "", ""}, "/home/u/.local/share", "/home/u/Downloads", "/home/u"},
      {{"/home/u", "rel/data", "rel/dl"}, "/home/u/.local/share", "/home/u/Downloads", "/home/u"},
      {{nullptr, "/data", "/dl"}, "/data", "/dl", std::nullopt},
      {{"", nullptr, nullptr}, std::nullopt, std::nullopt, std::nullopt},
      {{"home/u", nullptr, nullptr}, std::nullopt, std::nullopt, std::nullopt},
  };
  test::ScopedEnvironment env;
  const auto apply = [&](const char* name, const char* value) {
    // A null value unsets the variable instead of setting it to empty, which keeps the unset and
    // empty cases distinct.
    env.set(name, value ? std::optional<std::string>(value) : std::nullopt);
  };
  for (const auto& c : cases) {
    apply("HOME", c.env.home);
    apply("XDG_DATA_HOME", c.env.xdg_data);
    apply("XDG_DOWNLOAD_DIR", c.env.xdg_download);
    const std::string label = std::string("HOME=") + (c.env.home ? c.env.home : "(unset)");
    EXPECT_EQ(text(local_app_data_folder()), c.local_app_data) << label;
    EXPECT_EQ(text(downloads_folder()), c.downloads) << label;
    EXPECT_EQ(text(user_profile_folder()), c.profile) << label;
  }
}

}  // namespace
}  // namespace tvl::platform
