#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "app/dispatcher.hpp"
#include "common/unique_fd.hpp"
#include "engine/state.hpp"
#include "support/content.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/poll.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "updates/installer.hpp"
#include "updates/update_check.hpp"
#include "updates/update_url.hpp"

namespace tvl::updates {
namespace {

namespace fs = std::filesystem;
using test::poll_until;
using test::read_text;
using test::write_text;
using namespace std::chrono_literals;

// Keeps the permission bits together with the setuid, setgid and sticky bits, so a set special bit
// makes a 0700 check fail. A file that cannot be stat'ed gives 0, which never equals an expected
// mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class InstallerTest : public ::testing::Test {
 protected:
  // Every path the code under test derives from the data folder then lies inside data_home. Later
  // tests unset this variable and HOME to reach the no-folder error.
  InstallerTest() { environment.set("XDG_DATA_HOME", data_home.path().string()); }

  // The folder the tests expect downloads in, under the data home set in the constructor.
  fs::path updates() const { return data_home / "Tovrel" / "TVL" / "updates"; }
  fs::path installer(std::string_view version) const { return updates() / installer_file_name(version); }
  fs::path part(std::string_view version) const { return updates() / installer_part_name(version); }
  // The part files of a version, whoever wrote them.
  std::vector<std::string> parts(std::string_view version) const {
    std::vector<std::string> out;
    // Only names that start with the installer name plus "." and end in ".part" count. So
    // "<installer 1.0.8>.0123.part" is listed for 1.0.8, but a part file of 1.0.9 is not, because
    // its prefix differs.
    for (const auto& name : test::folder_names(updates())) {
      if (name.starts_with(installer_file_name(version) + ".") && name.ends_with(".part"))
        out.push_back(name);
    }
    return out;
  }

  // The limit is 180 seconds unless a test passes less, such as 1s or 2s, to force a time-out
  // mid-body.
  engine::HttpClientOptions options(std::chrono::milliseconds limit = 180s) const {
    auto o = update_client_options(limit);
    o.ca_file = server.ca_file().string();
    return o;
  }
  // Serves `body` at `path` and gives its URL.
  std::string serve(const std::string& path, std::string body) {
    // Each call replaces whatever route the path had, and the returned URL points at this server,
    // so its CA must be trusted.
    test::TlsRoute r;
    r.content_type = "application/octet-stream";
    r.body = std::move(body);
    server.route(path, r);
    return server.url(path);
  }
  Result<fs::path> download(const std::string& version, const std::string& url, const std::string& sha,
                            std::chrono::milliseconds limit = 180s,
                            std::uint64_t max_bytes = INSTALLER_MAX_BYTES) {
    // max_bytes defaults to the shipped cap. The cap test lowers it to 200000 so that over-size
    // bodies stay small.
    return download_update_installer(version, url, sha, options(limit), max_bytes);
  }

  // Declared before environment and server, so it is created first and destroyed last, after
  // anything that might still use the folder.
  test::TempDir data_home;
  test::ScopedEnvironment environment;
  test::TlsTestServer server;
};

TEST_F(InstallerTest, VerifiedDownloadReplacesLeftoversAndGetsTheInstallerName) {
  // 300000 bytes of deterministic content, so the final file can be compared by digest.
  const std::string body = test::content_range(7, 0, 300'000);
  const std::string url = serve("/Setup.exe", body);
  // This leftover part is longer than the body. The expected digest then shows the download did
  // not resume from it or append to it.
  write_text(part("1.0.8"), std::string(400'000, 'x'));  // interrupted earlier attempts
  write_text(updates() / (installer_file_name("1.0.8") + ".0123.part"), "x");
  // A part file of another version must survive, as checked below with a count of 1.
  write_text(updates() / (installer_file_name("1.0.9") + ".0123.part"), "another version");
  write_text(installer("1.0.8"), "older installer");
  std::string sha = test::sha256_hex(body);
  // The digest is passed upper-cased and, below, padded with blanks and a newline. The download
  // must accept it case-insensitively and trimmed.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto path = download("1.0.8", url, "  " + sha + "\n");
  ASSERT_TRUE(path) << path.error().full();
  EXPECT_EQ(*path, installer("1.0.8"));
  EXPECT_EQ(path->filename(), "Tovrel-Download-Manager-Setup-v1.0.8.exe");
  EXPECT_EQ(test::file_sha256(path->string()), test::sha256_hex(body));
  EXPECT_EQ(parts("1.0.8"), std::vector<std::string>{});
  EXPECT_EQ(parts("1.0.9").size(), 1u);
  // Owner read, write and execute only, and only on the file whose digest matched.
  EXPECT_EQ(mode_of(*path), 0700u) << "only the verified file may be started, by its owner only";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].user_agent, "Tovrel-Download-Manager/1.0.7");

  // The canonical version names the file.
  auto build = download("1.0.8+build.5", url, sha);
  ASSERT_TRUE(build) << build.error().full();
  EXPECT_EQ(build->filename(), "Tovrel-Download-Manager-Setup-v1.0.8+build.5.exe");
}

TEST_F(InstallerTest, MismatchLeavesNoNewFileAndKeepsAnOlderInstaller) {
  const std::string url = serve("/Setup.exe", "the real bytes");
  write_text(installer("1.0.8"), "older installer");
  // The digest of different bytes makes verification fail after a full transfer. Neither a part
  // file nor a change to the older installer may remain.
  auto r = download("1.0.8", url, test::sha256_hex("other bytes"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), INSTALLER_DIGEST_MISMATCH);
  EXPECT_EQ(parts("1.0.8"), std::vector<std::string>{});
  EXPECT_EQ(read_text(installer("1.0.8")), "older installer");
}

TEST_F(InstallerTest, FailuresBeforeAndDuringTheTransfer) {
  const std::string sha = test::sha256_hex("x");
  auto missing = download("1.0.8", server.url("/nothing.exe"), sha);
  ASSERT_FALSE(missing);
  // A 404 reports the status text and the full URL, and leaves no part file.
  EXPECT_EQ(missing.error().outer(), "HTTP status 404 Not Found for URL " + server.url("/nothing.exe"));
  EXPECT_EQ(parts("1.0.8"), std::vector<std::string>{});

  test::TlsRoute stalled;
  stalled.body = std::string(100'000, 'b');
  // 100000 bytes that pause for 5 seconds after 50000. With the 1-second limit below, the transfer
  // times out half-way.
  stalled.stall_after = 50'000;
  stalled.stall = 5s;
  server.route("/slow.exe", stalled);
  auto late = download("1.0.9", server.url("/slow.exe"), sha, 1s);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().outer().find("timed out"), std::string::npos) << late.error().outer();
  EXPECT_EQ(parts("1.0.9"), std::vector<std::string>{}) << "unchecked bytes outlived a time-out";
  EXPECT_FALSE(fs::exists(installer("1.0.9")));

  // Inputs refused with their own errors: a plain-HTTP URL, a URL that does not parse, a 62-digit
  // digest, and a version with a leading blank. Unlike the digest, the version is not trimmed.
  const std::tuple<std::string, std::string, std::string, std::string> refused[] = {
      {"1.0.8", "http://127.0.0.1/x.exe", sha, std::string(UPDATE_URL_NOT_HTTPS)},
      {"1.0.8", "nowhere", sha, std::string(INVALID_UPDATE_URL)},
      {"1.0.8", server.url("/x.exe"), sha.substr(2), std::string(INVALID_SHA256)},
      {" 1.0.8", server.url("/x.exe"), sha, "unexpected character ' ' while parsing major version number"},
  };
  for (const auto& [version, url, digest, error] : refused) {
    auto r = download(version, url, digest);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().outer(), error);
  }

  // With neither XDG_DATA_HOME nor HOME set there is no data folder, so the download fails with
  // LOCALAPPDATA_NOT_FOUND.
  environment.set("XDG_DATA_HOME", std::nullopt);
  environment.set("HOME", std::nullopt);
  auto no_dir = download("1.0.8", server.url("/x.exe"), sha);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().outer(), LOCALAPPDATA_NOT_FOUND);
}

TEST_F(InstallerTest, RedirectsStayOnHttps) {
  const std::string body = "installer bytes";
  const std::string sha = test::sha256_hex(body);
  test::HttpTestServer plain;
  // A plain-HTTP server that the 302 below points at. The empty request list proves the client
  // never followed the redirect.
  plain.serve("/Setup.exe", 100);
  test::TlsRoute to_plain;
  to_plain.status = 302;
  to_plain.location = plain.url("/Setup.exe");
  server.route("/to-plain.exe", to_plain);
  auto clear = download("1.0.8", server.url("/to-plain.exe"), test::sha256_hex(std::string(100, 'x')));
  ASSERT_FALSE(clear);
  EXPECT_TRUE(plain.requests().empty()) << "the installer was fetched in the clear";
  EXPECT_EQ(parts("1.0.8"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(installer("1.0.8")));

  test::TlsRoute to_https;
  // A 307 to another HTTPS URL on the same server is followed, and the body found there is
  // verified and saved.
  to_https.status = 307;
  to_https.location = serve("/Setup.exe", body);
  server.route("/moved.exe", to_https);
  auto moved = download("1.0.8", server.url("/moved.exe"), sha);
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_EQ(test::file_sha256(moved->string()), sha);
}

TEST_F(InstallerTest, ABodyBeyondTheCapIsRefusedAndRemoved) {
  // The message for the shipped cap is worded in GiB, while smaller caps are worded in bytes, as
  // asserted below.
  EXPECT_EQ(installer_too_large_message(INSTALLER_MAX_BYTES), "the update installer is larger than 4 GiB");
  constexpr std::uint64_t cap = 200'000;
  // exact is 200000 bytes and over is 200001, one past the cap.
  const std::string exact = test::content_range(3, 0, cap);
  const std::string over = test::content_range(3, 0, cap + 1);
  test::TlsRoute chunked;
  chunked.content_type = "application/octet-stream";
  chunked.body = over;
  chunked.chunked = true;
  server.route("/chunked.exe", chunked);
  chunked.body = exact;
  server.route("/chunked-exact.exe", chunked);
  // Announced by Content-Length, or found out only while the chunks arrive.
  for (const std::string& path : {serve("/long.exe", over), server.url("/chunked.exe")}) {
    auto r = download("1.0.8", path, test::sha256_hex(over), 180s, cap);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().outer(), "the update installer is larger than 200000 bytes") << path;
    EXPECT_EQ(parts("1.0.8"), std::vector<std::string>{}) << path;
    EXPECT_FALSE(fs::exists(installer("1.0.8")));
  }
  // A body of exactly the cap, in either form, is accepted.
  for (const std::string& path : {serve("/exact.exe", exact), server.url("/chunked-exact.exe")}) {
    auto r = download("1.0.8", path, test::sha256_hex(exact), 180s, cap);
    ASSERT_TRUE(r) << path << ": " << r.error().full();
    EXPECT_EQ(test::file_sha256(r->string()), test::sha256_hex(exact));
  }
}

// An "installer" that leaves a mark where the test can see it.
std::string marker_script(const fs::path& marker) {
  // When run, the script writes "started" into the marker file. The marker path is single-quoted
  // for the shell.
  return "#!/bin/sh\necho started > '" + marker.string() + "'\n";
}

// Without the third argument, which other tests set to 0ms, the exit request comes after a delay.
// The test requires at least 800 ms from the call to request_exit.
TEST_F(InstallerTest, LaunchStartsTheVerifiedInstallerThenEndsTheApplication) {
  const fs::path marker = data_home / "installer-ran";
  const std::string script = marker_script(marker);
  auto path = download("1.0.8", serve("/Setup.exe", script), test::sha256_hex(script));
  ASSERT_TRUE(path) << path.error().full();

  auto app = std::make_shared<test::RecordingApp>();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(launch_update_installer(path->string(), app));
  // launch_update_installer has already returned, yet the application has not been asked to exit.
  EXPECT_TRUE(app->calls().empty()) << "the answer comes before the exit";
  ASSERT_TRUE(poll_until(5s, [&] { return fs::exists(marker); })) << "the installer never ran";
  ASSERT_TRUE(poll_until(5s, [&] { return !app->calls().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(app->calls(), std::vector<std::string>{"request_exit:0"});
}

// What the stand-in installer wrote: "exe" and each descriptor number with what it points at.
struct StartRecord {
  std::string exe;
  std::map<int, std::string> fds;
};

// Reads one keyword per line. "exe" takes the rest of the line; otherwise the keyword is "fd",
// followed by a number and the rest of the line as target. getline keeps targets with spaces such
// as "(deleted)".
StartRecord read_start_record(const fs::path& file) {
  StartRecord r;
  std::istringstream lines(read_text(file));
  for (std::string word; lines >> word;) {
    if (word == "exe") {
      lines >> std::ws;
      std::getline(lines, r.exe);
    } else {
      int fd = -1;
      lines >> fd >> std::ws;
      std::getline(lines, r.fds[fd]);
    }
  }
  return r;
}

TEST_F(InstallerTest, ABinaryOrAScriptStartsFromTheSealedCopyAndHoldsNothingElse) {
  // The link target of a memfd created under this name once its file is gone. Both the binary's
  // executable and the script's descriptors must point at it.
  const std::string sealed = "/memfd:tvl-update-installer (deleted)";
  // A descriptor the application left inheritable must not reach the installer.
  const UniqueFd inheritable(::open((data_home / "open-here").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(inheritable.valid());
  test::ScopedEnvironment env;

  struct Case {
    std::string name;
    std::string installer;
  };
  const Case cases[] = {
      {"binary", read_text(INSTALLER_STANDIN)},
      // The interpreter opens the script through its descriptor: that one it must be given.
      {"script", "#!/bin/sh\nexec '" + std::string(INSTALLER_STANDIN) + "'\n"},
  };
  // Gives the two cases versions 1.0.8 and 1.0.9, so each downloads to its own installer file.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path record = data_home / (c.name + ".record");
    env.set("TVL_TEST_INSTALLER_RECORD", record.string());
    const std::string version = "1.0." + std::to_string(8 + n++);
    auto path = download(version, serve("/" + c.name + ".exe", c.installer), test::sha256_hex(c.installer));
    ASSERT_TRUE(path) << c.name << ": " << path.error().full();
    auto app = std::make_shared<test::RecordingApp>();
    const Status st = launch_update_installer(path->string(), app, 0ms);
    ASSERT_TRUE(st) << c.name << ": " << st.error().full();
    ASSERT_TRUE(poll_until(10s, [&] { return fs::exists(record); })) << c.name << " never ran";

    const StartRecord ran = read_start_record(record);
    std::map<int, std::string> others = ran.fds;
    // Indexing with [] adds an empty entry for a missing standard descriptor, so a missing one
    // fails the check with an empty string before it is erased.
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_EQ(others[fd], "/dev/null") << c.name;
      others.erase(fd);
    }
    if (c.name == "binary") {
      EXPECT_EQ(ran.exe, sealed) << "the binary did not run from the sealed copy";
      EXPECT_EQ(others, (std::map<int, std::string>{})) << "the binary was handed descriptors";
    } else {
      EXPECT_EQ(ran.exe, INSTALLER_STANDIN);
      ASSERT_FALSE(others.empty()) << "the script was not read through the sealed copy";
      for (const auto& [fd, target] : others) EXPECT_EQ(target, sealed) << "script holds descriptor " << fd;
    }
    EXPECT_TRUE(poll_until(5s, [&] { return app->calls() == std::vector<std::string>{"request_exit:0"}; }));
  }
}

// `script` padded with a comment to `size` bytes.
std::string padded_to(std::string script, std::size_t size) {
  // One "#", then size - script.size() - 2 letters, then a newline, which totals size. For
  // example, a 40-byte script padded to 50 gets 8 q's. size must be at least script.size() + 2.
  script += "#" + std::string(size - script.size() - 2, 'q') + "\n";
  return script;
}

// The descriptor of this process's sealed copy of an installer (not yet sealed while the launch is
// held before that), reopened for writing as any process of the user could.
UniqueFd open_memory_copy_for_writing() {
  // The launch runs in this process, so the memfd shows up among its own descriptors. A link that
  // cannot be read yields an empty path, which never matches.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().starts_with("/memfd:tvl-update-installer"))
      return UniqueFd(::open(e.path().c_str(), O_RDWR | O_CLOEXEC));
  }
  return UniqueFd();
}

TEST_F(InstallerTest, BytesRewrittenAfterTheCheckNeverStart) {
  // Another process of the user rewrites bytes while the launch is held: the file on disk, in place
  // with its time stamps put back, once the copy is verified; or the copy itself before it is sealed.
  const fs::path verified_ran = data_home / "verified-ran";
  const fs::path unchecked_ran = data_home / "unchecked-ran";
  // Padded with 200 p's, so the unchecked script can be made exactly as long and written over it
  // in place without changing the size.
  const std::string script = marker_script(verified_ran) + "# " + std::string(200, 'p') + "\n";
  const std::string unchecked = padded_to(marker_script(unchecked_ran), script.size());
  ASSERT_EQ(unchecked.size(), script.size());
  const fs::path marker = data_home / "held";
  test::ScopedEnvironment env;
  env.set("TVL_TEST_HOLD_MARKER", marker.string());

  struct Case {
    const char* point;
    bool rewrite_copy;
    bool starts;
  };
  // "verified": the disk file is rewritten after the copy was checked, and the verified bytes must
  // still start. "copied": the copy itself is rewritten before sealing, and the launch must fail.
  for (const Case c : {Case{"verified", false, true}, Case{"copied", true, false}}) {
    // Cleared so that each case shows its own run.
    fs::remove(verified_ran);
    auto path = download("1.0.8", serve("/Setup.exe", script), test::sha256_hex(script));
    ASSERT_TRUE(path) << path.error().full();
    env.set("TVL_TEST_HOLD_AT", c.point);
    auto app = std::make_shared<test::RecordingApp>();
    // Run on another thread because the held launch does not return until the test has done its
    // rewrite.
    auto launched =
        std::async(std::launch::async, [&] { return launch_update_installer(path->string(), app, 0ms); });
    ASSERT_TRUE(poll_until(10s, [&] { return fs::exists(marker); })) << c.point;

    if (c.rewrite_copy) {
      const UniqueFd copy = open_memory_copy_for_writing();
      ASSERT_TRUE(copy.valid()) << c.point;
      ASSERT_EQ(::pwrite(copy.get(), unchecked.data(), unchecked.size(), 0),
                static_cast<ssize_t>(unchecked.size()));
    } else {
      struct stat before {};
      ASSERT_EQ(::stat(path->c_str(), &before), 0);
      {
        std::fstream out(*path, std::ios::in | std::ios::out | std::ios::binary);
        out.write(unchecked.data(), static_cast<std::streamsize>(unchecked.size()));
      }
      // Restoring access and modification times leaves size, inode and times as they were, so
      // metadata cannot reveal the rewrite.
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path->c_str(), times, 0), 0);
      ASSERT_EQ(read_text(*path), unchecked);
    }
    // Removed before waiting on the launch result, after the rewrite is done.
    fs::remove(marker);
    const Status st = launched.get();

    if (c.starts) {
      ASSERT_TRUE(st) << c.point << ": " << st.error().full();
      EXPECT_TRUE(poll_until(5s, [&] { return fs::exists(verified_ran); })) << c.point;
    } else {
      ASSERT_FALSE(st) << c.point;
      EXPECT_EQ(st.error().outer(), INSTALLER_LAUNCH_FAILED) << c.point;
    }
    // Gives a wrongly started script time to write its marker before its absence is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(unchecked_ran)) << c.point << ": bytes nobody checked ran";
  }
}

TEST_F(InstallerTest, LaunchRefusesWhatIsNotAVerifiedInstaller) {
  auto app = std::make_shared<test::RecordingApp>();
  fs::create_directories(updates());
  const fs::path marker = data_home / "ran";
  const fs::path stray = updates() / installer_file_name("9.9.9");
  write_text(stray, marker_script(marker));
  fs::permissions(stray, fs::perms::owner_all);
  const fs::path outside = data_home / "Setup.exe";
  write_text(outside, marker_script(marker));
  fs::permissions(outside, fs::perms::owner_all);

  // A missing file and an empty path give INSTALLER_NOT_FOUND. A folder, or an executable script
  // that no download verified, gives INSTALLER_LAUNCH_FAILED, whether it sits in the updates
  // folder or elsewhere.
  const std::pair<std::string, std::string_view> cases[] = {
      {(updates() / "missing.exe").string(), INSTALLER_NOT_FOUND},
      {"", INSTALLER_NOT_FOUND},
      {updates().string(), INSTALLER_LAUNCH_FAILED},
      {stray.string(), INSTALLER_LAUNCH_FAILED},    // never verified by a download
      {outside.string(), INSTALLER_LAUNCH_FAILED},  // not in the updates folder
  };
  for (const auto& [path, error] : cases) {
    const Status st = launch_update_installer(path, app, 0ms);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().outer(), error) << path;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker));
  // None of the failed launches may have asked the application to exit.
  EXPECT_TRUE(app->calls().empty()) << "a failed launch leaves the application running";
}

TEST_F(InstallerTest, ANameSwappedWhileTheLaunchRunsNeverStartsAnUncheckedFile) {
  const fs::path verified_ran = data_home / "verified-ran";
  const fs::path unchecked_ran = data_home / "unchecked-ran";
  const std::string script = marker_script(verified_ran);
  auto path = download("1.0.8", serve("/Setup.exe", script), test::sha256_hex(script));
  ASSERT_TRUE(path) << path.error().full();
  const fs::path other = updates() / "other.exe";
  write_text(other, marker_script(unchecked_ran));
  fs::permissions(other, fs::perms::owner_all);

  // The two names trade files over and over while the launches run.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) (void)::renameat2(AT_FDCWD, path->c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  auto app = std::make_shared<test::RecordingApp>();
  int started = 0;
  // Up to 500 attempts, stopping after 10 successful starts. Success only counts when a launch
  // happened to find the verified file.
  for (int attempt = 0; attempt < 500 && started < 10; ++attempt) {
    if (launch_update_installer(path->string(), app, 0ms)) ++started;
  }
  stop = true;
  swapper.join();
  ASSERT_GT(started, 0) << "no launch found the verified file under its name";
  EXPECT_TRUE(poll_until(5s, [&] { return fs::exists(verified_ran); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(unchecked_ran)) << "an unchecked file ran";
}

TEST_F(InstallerTest, OverlappingCallsForOneVersionEachRenameOnlyTheirOwnVerifiedBytes) {
  // The first call stalls half-way; a second one for the same version starts meanwhile and never
  // finishes. The first must still put exactly its own bytes in place.
  const fs::path first_ran = data_home / "first-ran";
  const fs::path second_ran = data_home / "second-ran";
  // Pads each script with 100000 p's, so the 50000-byte stall lands in the middle of the body.
  const auto padded = [](std::string script) { return script + "# " + std::string(100'000, 'p') + "\n"; };
  const std::string first = padded(marker_script(first_ran));
  const std::string second = padded(marker_script(second_ran));
  test::TlsRoute slow_first;
  slow_first.body = first;
  slow_first.stall_after = 50'000;
  slow_first.stall = 1s;
  server.route("/first.exe", slow_first);
  test::TlsRoute slower_second = slow_first;
  slower_second.body = second;
  // The second call stalls 5 seconds under a 2-second limit, so it times out and never gets its
  // whole body.
  slower_second.stall = 5s;
  server.route("/second.exe", slower_second);

  auto first_call = std::async(std::launch::async, [&] {
    return download("2.0.0", server.url("/first.exe"), test::sha256_hex(first));
  });
  // Starts the second call while the first is still stalled, so both are writing for version 2.0.0
  // at once.
  std::this_thread::sleep_for(300ms);
  auto second_call = std::async(std::launch::async, [&] {
    return download("2.0.0", server.url("/second.exe"), test::sha256_hex(second), 2s);
  });
  auto path = first_call.get();
  ASSERT_TRUE(path) << path.error().full();
  EXPECT_EQ(test::file_sha256(path->string()), test::sha256_hex(first));
  EXPECT_FALSE(second_call.get()) << "the second call never got its whole body";
  // Checked again after the second call failed: its clean-up must not have touched the first
  // call's installer.
  EXPECT_EQ(test::file_sha256(path->string()), test::sha256_hex(first));

  auto app = std::make_shared<test::RecordingApp>();
  ASSERT_TRUE(launch_update_installer(path->string(), app, 0ms));
  ASSERT_TRUE(poll_until(5s, [&] { return fs::exists(first_ran); }));
  EXPECT_FALSE(fs::exists(second_ran));

  // Bytes written over the verified file in place, with its size and time stamp kept, are not started.
  {
    struct stat before {};
    ASSERT_EQ(::stat(path->c_str(), &before), 0);
    std::string same_size = marker_script(second_ran);
    // Same padding as padded_to: the replacement is exactly as long as the verified script.
    same_size += "#" + std::string(first.size() - same_size.size() - 2, 'q') + "\n";
    ASSERT_EQ(same_size.size(), first.size());
    {
      std::fstream out(*path, std::ios::in | std::ios::out | std::ios::binary);
      out.write(same_size.data(), static_cast<std::streamsize>(same_size.size()));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path->c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path->c_str(), &after), 0);
    // Inode, size and modification time all match, so only the contents differ from what was
    // verified.
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(launch_update_installer(path->string(), app, 0ms).error().outer(), INSTALLER_LAUNCH_FAILED);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(second_ran));
  }
  // Nor is a rewrite of another size.
  write_text(*path, marker_script(second_ran));
  EXPECT_EQ(launch_update_installer(path->string(), app, 0ms).error().outer(), INSTALLER_LAUNCH_FAILED);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(second_ran));
}

// The update commands as the page reaches them.
class UpdateCommandsTest : public InstallerTest {
 protected:
  // Initialisers run in declaration order: app first, then state, which is built with app so exits
  // are recorded, then dispatcher, whose getter hands out that state. Reordering the members would
  // break this.
  UpdateCommandsTest()
      : app(std::make_shared<test::RecordingApp>()),
        state(std::make_shared<engine::AppState>(engine::make_app_state(
            data_home / "tvl.sqlite3", nullptr, data_home / "settings.json",
            std::make_shared<settings::SharedSettings>(settings::AppSettings{}), app))),
        dispatcher(app::CommandTable::standard(), [s = state] { return s; }) {}

  Result<json::Json> invoke(std::string name, json::Json args) {
    // Shared with the reply callback, which may run on another thread after invoke has given up
    // waiting. The mutex guards the optional reply.
    auto box = std::make_shared<std::pair<std::mutex, std::optional<Result<json::Json>>>>();
    const bool handled = dispatcher.invoke_dispatch(
        platform::CommandRequest{std::move(name), std::move(args), [box](Result<platform::Answer> r) {
                                   std::lock_guard lock(box->first);
                                   box->second = platform::answer_value(std::move(r));
                                 }});
    // Returned when the dispatcher does not handle the command name, before any wait.
    if (!handled) return fail("unknown command");
    poll_until(10s, [&] {
      std::lock_guard lock(box->first);
      return box->second.has_value();
    });
    std::lock_guard lock(box->first);
    // If no reply arrives within 10 seconds, the result is "no reply" rather than a wait without
    // end.
    return box->second.value_or(fail("no reply"));
  }

  std::shared_ptr<test::RecordingApp> app;
  std::shared_ptr<engine::AppState> state;
  app::Dispatcher dispatcher;
};

TEST_F(UpdateCommandsTest, AnswerThroughTheDispatcher) {
  auto refused =
      invoke("download_update_installer",
             {{"version", "1.0.8"}, {"downloadUrl", "http://h/x"}, {"sha256", std::string(64, 'a')}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), UPDATE_URL_NOT_HTTPS);

  auto missing = invoke("launch_update_installer", {{"installerPath", (data_home / "none.exe").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), INSTALLER_NOT_FOUND);

  // The check reaches for the maker's service, which this machine cannot reach.
  auto check = invoke("check_for_updates", json::Json::object());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().outer(), UPDATE_SERVICE_UNREACHABLE);

  const fs::path marker = data_home / "ran";
  const std::string script = marker_script(marker);
  auto path = download("1.0.8", serve("/Setup.exe", script), test::sha256_hex(script));
  ASSERT_TRUE(path);
  auto launched = invoke("launch_update_installer", {{"installerPath", path->string()}});
  ASSERT_TRUE(launched) << launched.error().full();
  // A successful launch answers with JSON null, and the exit request follows afterwards.
  EXPECT_EQ(*launched, json::Json(nullptr));
  EXPECT_TRUE(poll_until(5s, [&] { return fs::exists(marker); }));
  EXPECT_TRUE(poll_until(5s, [&] { return app->calls() == std::vector<std::string>{"request_exit:0"}; }));
}

}  // namespace
}  // namespace tvl::updates
