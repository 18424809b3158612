#include "updates/installer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_identity.hpp"
#include "common/files.hpp"
#include "common/semver.hpp"
#include "common/test_hold.hpp"
#include "common/unique_fd.hpp"
#include "common/uuid.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"
#include "platform/spawn.hpp"
#include "updates/update_check.hpp"
#include "updates/update_url.hpp"

namespace tvl::updates {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The files this process verified, by identity: the page only ever launches the path a download
// returned, and only while that path still holds the very bytes that call checked. Any other file
// it might name, or one put in its place afterwards, is refused rather than run unchecked. With
// each, the digest it had: the launch hashes the file again and compares.
std::mutex verified_mu;
std::map<FileIdentity, std::string> verified_installers;
// Part files that a running call is writing; the others of a version are leftovers.
std::set<std::string> parts_in_use;

void remember_verified(const FileIdentity& id, const std::string& digest) {
  std::lock_guard lock(verified_mu);
  verified_installers.insert_or_assign(id, digest);
}

std::optional<std::string> verified_digest(const FileIdentity& id) {
  std::lock_guard lock(verified_mu);
  auto it = verified_installers.find(id);
  if (it == verified_installers.end()) return std::nullopt;
  return it->second;
}

// Holds a part name for one call and lets it go when the call ends.
class PartInUse {
 public:
  explicit PartInUse(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(verified_mu);
    parts_in_use.insert(name_);
  }
  ~PartInUse() {
    std::lock_guard lock(verified_mu);
    parts_in_use.erase(name_);
  }
  PartInUse(const PartInUse&) = delete;
  PartInUse& operator=(const PartInUse&) = delete;

 private:
  std::string name_;
};

// Part files of earlier calls for this version that no running call owns.
void remove_leftover_parts(const fs::path& dir, std::string_view installer_name) {
  const std::string prefix = std::string(installer_name) + ".";
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".part")) continue;
    std::lock_guard lock(verified_mu);
    if (!parts_in_use.contains(name)) leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) fs::remove(p, ec);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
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

class Sha256 {
 public:
  Status start() {
    ctx_.reset(EVP_MD_CTX_new());
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      return fail("could not start the SHA-256 digest");
    return {};
  }
  void add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // 64 lower-case hex digits.
  Result<std::string> finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &md_len) != 1) return fail("could not finish the SHA-256 digest");
    return hex(md, md_len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// The whole file from its first byte, wherever its offset stands.
Result<std::string> sha256_of(int fd) {
  Sha256 digest;
  TVL_TRY(digest.start());
  std::vector<char> buf(256 * 1024);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    digest.add(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return digest.finish();
}

// Not in every libc's headers yet; kernels before 6.3 refuse it, and their memory files are
// executable anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A copy in memory of the `size` bytes of `fd`, sealed so that nobody, this process included, can
// change it any more: the bytes hashed afterwards are the bytes that start. A file that holds more
// than `size` bytes by now is refused.
Result<UniqueFd> sealed_copy(int fd, std::uint64_t size) {
  constexpr const char* name = "tvl-update-installer";
  UniqueFd copy(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  if (!copy.valid() && errno == EINVAL)
    copy = UniqueFd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy.valid()) return fail(os_error(errno));
  // One byte past the size tells a file that grew.
  files::CopyBuffer buffer(256 * 1024);
  const auto copied = files::copy_to_end(fd, copy.get(), buffer, size + 1);
  if (!copied) return fail(os_error(copied.error().code.value()));
  if (*copied != size) return fail("the installer changed its size while it was copied");
  hold_for_tests("copied");
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return fail(os_error(errno));
  return copy;
}

// Removes this call's part file when the call ends without renaming it into place.
class PartRemoval {
 public:
  explicit PartRemoval(fs::path path) : path_(std::move(path)) {}
  ~PartRemoval() {
    if (!armed_) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  PartRemoval(const PartRemoval&) = delete;
  PartRemoval& operator=(const PartRemoval&) = delete;
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = false;
};

std::string size_text(std::uint64_t bytes) {
  constexpr std::pair<std::uint64_t, std::string_view> units[] = {
      {std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"}, {std::uint64_t{1} << 10, "KiB"}};
  for (const auto& [unit, name] : units) {
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + " " + std::string(name);
  }
  return std::to_string(bytes) + " bytes";
}

class PartFile {
 public:
  Status open(const fs::path& path) {
    // Owner-only and never executable: it holds bytes nobody has checked yet. Created afresh, so no
    // other call's file or a link planted under the name is ever written through.
    auto fd = files::open_regular(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fail(fd.error().message());
    fd_ = std::move(*fd);
    return {};
  }
  Status write_all(const char* data, std::size_t n) {
    if (const auto err = files::write_all(fd_.get(), data, n)) return fail(os_error(err.value()));
    return {};
  }
  Status flush() {
    if (::fsync(fd_.get()) != 0) return fail(os_error(errno));
    return {};
  }
  // Makes the verified bytes startable by their owner and says which file they are.
  Result<FileIdentity> make_executable() {
    if (::fchmod(fd_.get(), S_IRUSR | S_IWUSR | S_IXUSR) != 0) return fail(os_error(errno));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(os_error(errno));
    return FileIdentity::of(st);
  }
  Status close() {
    if (int err = fd_.close(); err != 0) return fail(os_error(err));
    return {};
  }
  bool is_open() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace

std::string installer_too_large_message(std::uint64_t max_bytes) {
  return "the update installer is larger than " + size_text(max_bytes);
}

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
                                           const engine::HttpClientOptions& options,
                                           std::uint64_t max_bytes) {
  TVL_TRY(validate_update_url(download_url));
  TVL_TRY_ASSIGN(const std::string expected, normalize_sha256_hex(sha256));
  TVL_TRY_ASSIGN(const semver::Version parsed, semver::parse(version));
  TVL_TRY_ASSIGN(const fs::path dir, updates_dir());
  TVL_TRY(platform::create_private_folders(dir));
  const std::string canonical = semver::to_string(parsed);
  const fs::path installer = dir / installer_file_name(canonical);
  // Every call streams into a part file of its own; two calls for one version never share bytes.
  const std::string part_name = installer_file_name(canonical) + "." + new_uuid_v4() + ".part";
  const fs::path part = dir / part_name;
  const PartInUse in_use(part_name);
  // Leftovers of earlier attempts; failures do not matter.
  remove_leftover_parts(dir, installer_file_name(canonical));
  TVL_TRY_ASSIGN(auto client, engine::HttpClient::create(options));

  Sha256 digest;
  TVL_TRY(digest.start());

  PartFile file;
  // Unchecked bytes never outlive a call that failed, whatever ended it.
  PartRemoval removal(part);
  std::optional<Error> file_error;
  std::uint64_t received = 0;
  const engine::HeadHandler on_head = [&](const engine::ResponseHead& head) -> Status {
    // Where the redirects ended must be an update address as much as where they began.
    TVL_TRY(validate_update_url(head.final_url));
    if (head.status >= 400 && head.status <= 599)
      return fail("HTTP status " + head.status_text() + " for URL " + head.final_url);
    if (auto length = head.header("Content-Length")) {
      std::uint64_t announced = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && end == length->data() + length->size() && announced > max_bytes))
        return fail(installer_too_large_message(max_bytes));
    }
    if (auto st = file.open(part); !st) {
      file_error = st.error();
      return st;
    }
    removal.arm();
    return {};
  };
  const engine::BodyHandler on_body = [&](std::span<const char> chunk) {
    if (chunk.size() > max_bytes - received) {
      file_error = Error(installer_too_large_message(max_bytes));
      return false;
    }
    received += chunk.size();
    digest.add(chunk.data(), chunk.size());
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
  TVL_TRY(file.flush());

  TVL_TRY_ASSIGN(const std::string actual, digest.finish());
  if (actual != expected) return fail(std::string(INSTALLER_DIGEST_MISMATCH));
  // Only now that it is verified may it be started. The rename replaces any installer of that name,
  // a file that another call verified included.
  TVL_TRY_ASSIGN(const FileIdentity verified, file.make_executable());
  if (::rename(part.c_str(), installer.c_str()) != 0) return fail(os_error(errno));
  removal.disarm();
  TVL_TRY(file.close());
  remember_verified(verified, actual);
  return installer;
}

Status launch_update_installer(const std::string& installer_path, std::shared_ptr<platform::AppHandle> app,
                               std::chrono::milliseconds exit_delay) {
  const fs::path path(installer_path);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return fail(std::string(INSTALLER_NOT_FOUND));

  // Only a file verified in this run, directly inside the updates folder, is started.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(std::string(INSTALLER_LAUNCH_FAILED));
  auto dir = updates_dir();
  if (!dir) return fail(std::string(INSTALLER_LAUNCH_FAILED));
  const fs::path canonical_dir = fs::canonical(*dir, ec);
  if (ec || canonical.parent_path() != canonical_dir) return fail(std::string(INSTALLER_LAUNCH_FAILED));
  // The same size and time stamp do not prove the same bytes, and a file checked on disk can still
  // be rewritten in place before it starts. So the file is copied into sealed memory, the copy is
  // hashed, and the copy is what starts.
  auto opened = files::open_regular(canonical, O_RDONLY);
  if (!opened) return fail(std::string(INSTALLER_LAUNCH_FAILED));
  const UniqueFd fd = std::move(*opened);
  struct stat file {};
  if (::fstat(fd.get(), &file) != 0) return fail(std::string(INSTALLER_LAUNCH_FAILED));
  const std::optional<std::string> digest = verified_digest(FileIdentity::of(file));
  if (!digest || static_cast<std::uint64_t>(file.st_size) > INSTALLER_MAX_BYTES)
    return fail(std::string(INSTALLER_LAUNCH_FAILED));
  auto copy = sealed_copy(fd.get(), static_cast<std::uint64_t>(file.st_size));
  if (!copy) return fail(copy.error().context(std::string(INSTALLER_LAUNCH_FAILED)));
  auto current = sha256_of(copy->get());
  if (!current || *current != *digest) return fail(std::string(INSTALLER_LAUNCH_FAILED));
  hold_for_tests("verified");

  if (auto started = platform::spawn_detached_from(copy->get(), canonical); !started)
    return fail(started.error().context(std::string(INSTALLER_LAUNCH_FAILED)));

  // The installer replaces this program's files; the orderly exit makes room for it.
  std::thread([app = std::move(app), exit_delay] {
    std::this_thread::sleep_for(exit_delay);
    if (app) app->request_exit(0);
  }).detach();
  return {};
}

}  // namespace tvl::updates
