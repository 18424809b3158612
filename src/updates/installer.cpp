#include "updates/installer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/unique_fd.hpp"
#include "platform/known_folders.hpp"
#include "platform/spawn.hpp"
#include "updates/update_check.hpp"
#include "updates/update_url.hpp"
#include "updates/version.hpp"

namespace tvl::updates {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Installers verified by this process. The page only ever launches the path a download returned;
// any other path it might send is refused rather than run unchecked.
std::mutex verified_mu;
std::set<fs::path> verified_installers;

void remember_verified(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  std::lock_guard lock(verified_mu);
  verified_installers.insert(ec ? path : canonical);
}

bool is_verified(const fs::path& canonical) {
  std::lock_guard lock(verified_mu);
  return verified_installers.contains(canonical);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class PartFile {
 public:
  Status open(const fs::path& path) {
    // Owner-only and never executable: it holds bytes nobody has checked yet.
    fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_.valid()) return fail(os_error(errno));
    return {};
  }
  Status write_all(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  Status flush_and_close() {
    if (::fsync(fd_.get()) != 0) return fail(os_error(errno));
    if (int err = fd_.close(); err != 0) return fail(os_error(err));
    return {};
  }
  bool is_open() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

std::string hex(const unsigned char* bytes, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 0xf];
  }
  return s;
}

}  // namespace

Result<fs::path> updates_dir() {
  auto base = platform::local_app_data_folder();
  if (!base) return fail(base.error().context(std::string(LOCALAPPDATA_NOT_FOUND)));
  return *base / "Tovrel" / "TVL" / "updates";
}

std::string installer_file_name(std::string_view canonical_version) {
  return "Tovrel-Download-Manager-Setup-v" + std::string(canonical_version) + ".exe";
}

std::string installer_part_name(std::string_view canonical_version) {
  return installer_file_name(canonical_version) + ".part";
}

engine::HttpClientOptions installer_client_options() {
  return update_client_options(std::chrono::seconds(180));
}

// The runtime's tasks own their threads, so the file work below runs on the task's thread, which
// is what a pool for blocking work would give it.
Result<fs::path> download_update_installer(const std::string& version, const std::string& download_url,
                                           const std::string& sha256,
                                           const engine::HttpClientOptions& options) {
  TVL_TRY(validate_update_url(download_url));
  TVL_TRY_ASSIGN(const std::string expected, normalize_sha256_hex(sha256));
  TVL_TRY_ASSIGN(const SemVer parsed, parse_semver(version));
  TVL_TRY_ASSIGN(const fs::path dir, updates_dir());
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  const std::string canonical = to_string(parsed);
  const fs::path installer = dir / installer_file_name(canonical);
  const fs::path part = dir / installer_part_name(canonical);
  {
    std::error_code ec;
    fs::remove(part, ec);  // a leftover of an earlier attempt; failures do not matter
  }
  TVL_TRY_ASSIGN(auto client, engine::HttpClient::create(options));

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return fail("could not start the SHA-256 digest");

  PartFile file;
  std::optional<Error> file_error;
  const engine::HeadHandler on_head = [&](const engine::ResponseHead& head) -> Status {
    if (head.status >= 400 && head.status <= 599)
      return fail("HTTP status " + head.status_text() + " for URL " + head.final_url);
    if (auto st = file.open(part); !st) {
      file_error = st.error();
      return st;
    }
    return {};
  };
  const engine::BodyHandler on_body = [&](std::span<const char> chunk) {
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    if (auto st = file.write_all(chunk.data(), chunk.size()); !st) {
      file_error = st.error();
      return false;
    }
    return true;
  };
  engine::HttpRequest request;
  request.url = download_url;
  const engine::HttpOutcome out = client->send(request, on_head, on_body);
  if (file_error) return fail(*file_error);
  if (!out.ok()) return fail(out.error.value_or(Error("the installer download did not finish")).outer());
  if (!file.is_open()) return fail("the installer download did not finish");
  TVL_TRY(file.flush_and_close());

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  if (EVP_DigestFinal_ex(digest.get(), md, &md_len) != 1) return fail("could not finish the SHA-256 digest");
  if (hex(md, md_len) != expected) {
    std::error_code ec;
    fs::remove(part, ec);
    return fail(std::string(INSTALLER_DIGEST_MISMATCH));
  }
  {
    std::error_code ec;
    fs::remove(installer, ec);
    fs::rename(part, installer, ec);
    if (ec) return fail(ec.message());
    // Only now that it is verified may it be started.
    if (::chmod(installer.c_str(), S_IRUSR | S_IWUSR | S_IXUSR) != 0) return fail(os_error(errno));
  }
  remember_verified(installer);
  return installer;
}

Status launch_update_installer(const std::string& installer_path, std::shared_ptr<platform::AppHandle> app,
                               std::chrono::milliseconds exit_delay) {
  const fs::path path(installer_path);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return fail(std::string(INSTALLER_NOT_FOUND));

  // Only an installer verified in this run, directly inside the updates folder, is started.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(std::string(INSTALLER_LAUNCH_FAILED));
  auto dir = updates_dir();
  if (!dir) return fail(std::string(INSTALLER_LAUNCH_FAILED));
  const fs::path canonical_dir = fs::canonical(*dir, ec);
  if (ec || canonical.parent_path() != canonical_dir || !fs::is_regular_file(st) || !is_verified(canonical))
    return fail(std::string(INSTALLER_LAUNCH_FAILED));

  if (auto started = platform::spawn_detached(canonical); !started)
    return fail(started.error().context(std::string(INSTALLER_LAUNCH_FAILED)));

  // The installer replaces this program's files; the orderly exit makes room for it.
  std::thread([app = std::move(app), exit_delay] {
    std::this_thread::sleep_for(exit_delay);
    if (app) app->request_exit(0);
  }).detach();
  return {};
}

}  // namespace tvl::updates
