/*
 * Drives one update through three steps that share the pending release. check tries the endpoints
 * in order and stores the release chosen for this target. download fetches that release's archive
 * and reports progress. install verifies the archive's minisign signature and its signed version,
 * replaces the install directory, then clears the pending release. mu_ guards pending_, and the
 * atomic installing_ flag lets only one install run at a time; download_and_install chains the
 * last two steps.
 */
#include "update/updater.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "update/http_get.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/texts.h"
#include "update/update_settings.h"

namespace norvane::update {

namespace fs = std::filesystem;

namespace {

// Caps on the response size: 1 << 20 is 1 MiB for the manifest, and 1 << 30 is 1 GiB for the
// archive.
constexpr std::size_t kMaxManifestBytes = 1u << 20;
constexpr std::size_t kMaxArchiveBytes = 1u << 30;

// With version 0.2.0, os linux and arch x86_64, the part after the slash reads "0.2.0 (linux;
// x86_64)".
std::string user_agent(const TargetInfo& t) {
  return fmt::format("norvane-updater/{} ({}; {})", t.current_version, t.os, t.arch);
}

// Clears a flag when the scope ends.
struct Busy {
  std::atomic<bool>& flag;
  // Clears the flag on every return path after install has set it.
  ~Busy() { flag = false; }
};

}  // namespace

UpdaterConfig builtin_config() {
  UpdaterConfig c;
  c.endpoints.assign(kBuiltinEndpoints.begin(), kBuiltinEndpoints.end());
  c.public_key = kBuiltinPublicKey;
  c.target.current_version = kProgramVersion;
  utsname u{};
  c.target.arch = ::uname(&u) == 0 ? u.machine : "unknown";
  std::error_code ec;
  // /proc/self/exe is <dir>/bin/<program>, so two parent_path calls give <dir>; if the link cannot
  // be read, ec is set and install_dir ends up empty.
  c.install_dir = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  return c;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

std::optional<Release> Updater::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

Result<std::optional<Release>> Updater::check() {
  if (config_.endpoints.empty()) return Error{kNoEndpoints};
  for (const auto& endpoint : config_.endpoints) {
    // Markers in each endpoint are filled in from the target before the request.
    const std::string url = substitute_markers(endpoint, config_.target);
    auto answer =
        http_get({url, "application/json", user_agent(config_.target), kMaxManifestBytes, 30});
    if (!answer) {
      spdlog::warn("updater: {}: {}", url, answer.error());
      // A transport failure moves on to the next endpoint.
      continue;
    }
    // A 204 means there is no update; it returns at once without trying later endpoints and leaves
    // pending_ unchanged.
    if (answer.value().status == 204) return std::optional<Release>{};
    if (answer.value().status < 200 || answer.value().status >= 300) {
      spdlog::warn("updater: {} answered {}", url, answer.value().status);
      continue;
    }
    auto manifest = parse_manifest(answer.value().body);
    if (!manifest) {
      spdlog::warn("updater: {} holds no valid release manifest", url);
      continue;
    }
    auto release = choose_release(manifest.value(), config_.target);
    // pending_ is set only when choose_release produced a release; an error or an empty result is
    // returned as it is, without trying later endpoints.
    if (release && release.value()) {
      std::lock_guard lock(mu_);
      pending_ = release.value();
    }
    return release;
  }
  // Reached only when every endpoint failed or held no valid manifest.
  return Error{kNoValidRelease};
}

Result<std::vector<std::uint8_t>> Updater::download(const DownloadProgress& progress) {
  // Works on a copy taken under the lock, so a concurrent check cannot change what is being
  // downloaded.
  auto release = pending();
  if (!release) return Error{kNothingPending};
  BodyProgress body{progress.started, progress.chunk};
  auto answer = http_get({release->download.url, "application/octet-stream",
                          user_agent(config_.target), kMaxArchiveBytes},
                         body);
  if (!answer) return Error{fmt::format(kDownloadFailed, answer.error())};
  if (answer.value().status < 200 || answer.value().status >= 300)
    return Error{
        fmt::format(kDownloadFailed, fmt::format("the server answered {}", answer.value().status))};
  // finished fires only after a 2xx answer.
  if (progress.finished) progress.finished();
  const std::string& body_text = answer.value().body;
  return std::vector<std::uint8_t>(body_text.begin(), body_text.end());
}

Status Updater::install(std::span<const std::uint8_t> archive) {
  auto release = pending();
  if (!release) return Error{kNothingPending};
  // exchange returns the previous value, so a second concurrent caller sees true and returns kBusy
  // before Busy exists; this way it never clears the flag the first caller set.
  if (installing_.exchange(true)) return Error{kBusy};
  Busy busy{installing_};
  auto key = parse_public_key(config_.public_key);
  if (!key) return Error{fmt::format(kBadPublicKey, key.error())};
  // On success this gives the trusted comment, which must then name the manifest's version.
  auto trusted_comment = verify_minisign(key.value(), release->download.signature, archive);
  if (!trusted_comment) return Error{trusted_comment.error()};
  if (auto s = check_signed_version(trusted_comment.value(), release->version); !s) return s;
  if (auto s = install_archive(archive, config_.install_dir); !s) return s;
  spdlog::info("updater: installed version {}", release->version);
  std::lock_guard lock(mu_);
  // pending_ is cleared only after a successful install; any earlier failure leaves it in place so
  // the install can be retried.
  pending_.reset();
  return ok_status();
}

Status Updater::download_and_install(const DownloadProgress& progress) {
  auto bytes = download(progress);
  if (!bytes) return Error{bytes.error()};
  return install(bytes.value());
}

}  // namespace norvane::update
