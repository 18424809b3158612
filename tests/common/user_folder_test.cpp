/*
 * Tests three checks on folders that users supply: control-character detection, check_user_folder,
 * which wants absolute paths outside an application data directory, and
 * check_outside_user_settings, which keeps paths out of the user's configuration and data folders.
 * Each test builds real directories and symbolic links in a temporary tree, so checks that resolve
 * links on disk are exercised. Error texts are compared exactly or by prefix. The settings test
 * points HOME and the XDG variables at the temporary tree through a scoped environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "common/user_folder.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace tvl {
namespace {

namespace fs = std::filesystem;

TEST(ControlCharacters, C0DeleteAndC1AreControlOthersAreNot) {
  // C0 includes tab, CR and LF; DEL is 0x7f; C1 is C2 80 to C2 9F in UTF-8; C2 A0, just past C1,
  // and a lone C2 are not control characters.
  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"https://a.example/x y", false},
      {"caf\xC3\xA9 \xE2\x80\xA8", false},  // é and the line separator
      {std::string("a\0b", 3), true},
      {"a\tb", true},
      {"a\r\n", true},
      {"a\x7f", true},
      {"a\xC2\x85", true},
      {"a\xC2\x9F", true},  // U+0085, U+009F
      {"a\xC2\xA0", false},
      {"\xC2", false},  // no-break space; a cut-off lead byte
  };
  // Both functions must agree on every case: a control character makes the refusal fail.
  for (const auto& c : cases) {
    EXPECT_EQ(text::has_control_character(c.text), c.control) << c.text;
    EXPECT_EQ(text::refuse_control_characters(c.text, "URL").has_value(), !c.control) << c.text;
  }
  EXPECT_EQ(text::refuse_control_characters("a\n", "URL").error().outer(),
            "URL contains a control character");
}

TEST(UserFolder, AbsoluteWithoutControlCharactersAndOutsideTheDataDirectory) {
  test::TempDir tmp;
  const fs::path data = tmp / "data" / "TVL";
  fs::create_directories(data / "inbox");
  fs::create_directories(tmp / "elsewhere");
  // One link leads into the data folder from outside and one leads out from inside; both are
  // refused, the first once resolved, the second because the path is lexically inside.
  fs::create_directory_symlink(data, tmp / "link-to-data");
  fs::create_directory_symlink(tmp / "elsewhere", data / "link-out");
  const std::string t = tmp.path().string();
  // TVL-other shares its leading text with data/TVL yet is a sibling, so containment must go by
  // path components rather than by string prefix.
  struct Case {
    std::string folder;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {t + "/downloads", nullptr},
      {t + "/data/TVL-other", nullptr},  // a sibling whose name starts alike
      {t + "/data", nullptr},            // the data directory's parent
      {t + "/data/TVL", "f lies inside the application data folder: "},
      {t + "/data/TVL/", "f lies inside the application data folder"},
      {t + "/data/TVL/inbox/new", "f lies inside the application data folder"},
      {t + "/elsewhere/../data/TVL/x", "f lies inside the application data folder"},
      {t + "/link-to-data/x", "f lies inside the application data folder"},
      {t + "/data/TVL/link-out", "f lies inside the application data folder"},  // lexically inside
      {"relative/dir", "f must be an absolute path: relative/dir"},
      {"~/Downloads", "f must be an absolute path"},
      {"", "f must be an absolute path"},
      {t + "/a\x01"
           "b",
       "f contains a control character"},
  };
  for (const auto& c : cases) {
    auto checked = check_user_folder(c.folder, data, "f");
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.folder << ": " << checked.error().outer();
    } else {
      ASSERT_FALSE(checked) << c.folder;
      // A prefix match lets some cases pin the text up to the colon while others ignore the path
      // that follows.
      EXPECT_TRUE(checked.error().outer().starts_with(c.error))
          << c.folder << ": " << checked.error().outer();
    }
  }
  // Without a data directory only the text and the form are checked.
  EXPECT_TRUE(check_user_folder(t + "/data/TVL", {}, "f"));
  // Empty data skips the inside check, but the absolute-path check still refuses "rel".
  EXPECT_FALSE(check_user_folder("rel", {}, "f"));
}

TEST(UserFolder, BrowserSaveFoldersStayOutOfTheUsersConfigurationAndData) {
  test::TempDir tmp;
  const std::string home = (tmp / "home").string();
  const std::string config = (tmp / "cfg").string();
  const std::string data = (tmp / "share").string();
  fs::create_directories(home + "/Downloads");
  fs::create_directories(config + "/autostart");
  fs::create_directory_symlink(config + "/autostart", home + "/Downloads/to-autostart");
  fs::create_directory_symlink(home, tmp / "home-link");
  test::ScopedEnvironment env;
  env.set("HOME", home);
  env.set("XDG_CONFIG_HOME", config);
  env.set("XDG_DATA_HOME", data);
  // Hidden folders directly below HOME are refused whatever XDG says, "..visible" counts as
  // hidden, and a hidden folder further down passes; home-link/.ssh is refused through the link.
  struct Case {
    std::string folder;
    bool refused;
  } cases[] = {
      {config + "/autostart", true},
      {config, true},
      {config + "/", true},
      {data + "/applications", true},
      {home + "/.ssh", true},
      {home + "/.local/bin", true},
      {home + "/.config/new", true},  // hidden folders at the top of $HOME, whatever XDG says
      {home + "/Downloads/../.bashrc.d", true},
      {home + "/Downloads/to-autostart", true},  // a link into the configuration
      {(tmp / "home-link" / ".ssh").string(), true},
      {home, false},
      {home + "/Downloads", false},
      {home + "/Projects/.hidden-below-the-top", false},
      {home + "/..visible", true},
      {(tmp / "cfg-other").string(), false},  // a sibling whose name starts alike
      {"relative/.config", false},            // left to the absolute-path check
  };
  for (const auto& c : cases) {
    // The message appends the folder as given, not its resolved form.
    auto checked = check_outside_user_settings(c.folder, "save folder");
    EXPECT_EQ(checked.has_value(), !c.refused) << c.folder;
    if (!checked) {
      EXPECT_EQ(checked.error().outer(),
                "save folder lies inside the user's configuration or data folders: " + c.folder);
    }
  }

  // Unset or relative XDG values fall back to the folders below $HOME.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  // A relative XDG_DATA_HOME is treated like an unset one, so the fallbacks below HOME apply and
  // the former cfg and share folders become ordinary.
  env.set("XDG_DATA_HOME", "relative/share");
  EXPECT_FALSE(check_outside_user_settings(home + "/.config/autostart", "f"));
  EXPECT_FALSE(check_outside_user_settings(home + "/.local/share/applications", "f"));
  EXPECT_TRUE(check_outside_user_settings(config + "/autostart", "f"));
  EXPECT_TRUE(check_outside_user_settings(data, "f"));
}

}  // namespace
}  // namespace tvl
