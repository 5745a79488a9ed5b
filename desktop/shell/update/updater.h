#pragma once
// The updater: check the release manifest, download this machine's archive with progress, verify
// its minisign signature against the built-in key and replace the install directory. Blocking
// calls: the bridge runs them off the main thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "update/manifest.h"

namespace norvane::update {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // minisign public key: Base64 of the .pub file, its text, or its line
  TargetInfo target;       // current version and this machine's markers
  std::filesystem::path install_dir;  // the directory an update replaces
};

// The build settings, `uname -m`, and the install directory two levels above /proc/self/exe
// (prefix/bin/norvane).
UpdaterConfig builtin_config();

struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
  std::function<void()> finished;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  // Null when there is no newer release. A found release becomes the pending update.
  Result<std::optional<Release>> check();
  // Downloads the pending update's archive (not yet verified).
  Result<std::vector<std::uint8_t>> download(const DownloadProgress& progress);
  // Verifies the bytes against the pending update's signature, then replaces the install
  // directory. Nothing changes on disk when any step fails.
  Status install(std::span<const std::uint8_t> archive);
  Status download_and_install(const DownloadProgress& progress);

  const UpdaterConfig& config() const { return config_; }

 private:
  std::optional<Release> pending() const;

  UpdaterConfig config_;
  mutable std::mutex mu_;  // guards pending_
  std::optional<Release> pending_;
  std::atomic<bool> installing_{false};
};

}  // namespace norvane::update
