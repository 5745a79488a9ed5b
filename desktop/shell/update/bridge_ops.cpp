/*
 * Dispatches the page's updater and restart operations. Each blocking updater call runs through
 * the shell's spawn hook and answers through the resolver, and download progress becomes
 * "updater-progress" events. A separate download keeps its bytes in a mutex-guarded shared buffer
 * until install uses them. make_updater_entry builds one shared instance from the build config and
 * the current launch command.
 */
#include "update/bridge_ops.h"

#include <fmt/format.h>

#include "update/texts.h"

namespace norvane::update {

namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

Json release_json(const Release& r, const std::string& current) {
  Json j;
  j["version"] = r.version;
  j["currentVersion"] = current;
  j["notes"] = optional_text(r.notes);
  j["date"] = optional_text(r.pub_date);
  return j;
}

// Turns a Status into the page's answer: the error text on failure, or null on success.
Result<Json> done(const Status& s) {
  if (!s) return Error{s.error()};
  return Json(nullptr);
}

}  // namespace

UpdateOperations::UpdateOperations(UpdaterConfig config, LaunchCommand relaunch, ShellHooks hooks)
    : updater_(std::move(config)), relaunch_(std::move(relaunch)), hooks_(std::move(hooks)) {}

void UpdateOperations::handle(std::string_view op, const nlohmann::json&, Resolver resolve) {
  // Built on every call but copied only into the download lambdas. Its callbacks capture this and
  // emit from the worker thread.
  const DownloadProgress progress{
      [this](std::optional<std::uint64_t> length) {
        hooks_.emit("updater-progress",
                    Json{{"event", "Started"}, {"contentLength", length ? Json(*length) : Json()}});
      },
      [this](std::size_t chunk) {
        hooks_.emit("updater-progress", Json{{"event", "Progress"}, {"chunkLength", chunk}});
      },
      [this] {
        hooks_.emit("updater-progress", Json{{"event", "Finished"}});
      }};

  if (op == "plugin:updater|check") {
    hooks_.spawn([this, resolve] {
      auto found = updater_.check();
      if (!found) return resolve(Error{found.error()});
      const auto& current = updater_.config().target.current_version;
      // check() yields an optional release: null when none is offered, otherwise the release with
      // the running version beside it.
      resolve(found.value() ? release_json(*found.value(), current) : Json(nullptr));
    });
  } else if (op == "plugin:updater|download_and_install") {
    hooks_.spawn(
        [this, resolve, progress] { resolve(done(updater_.download_and_install(progress))); });
  } else if (op == "plugin:updater|download") {
    hooks_.spawn([this, resolve, progress] {
      auto bytes = updater_.download(progress);
      if (!bytes) return resolve(Error{bytes.error()});
      std::lock_guard lock(mu_);
      // A new download replaces any bytes already held, under the lock.
      downloaded_ = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes.value()));
      resolve(Json(nullptr));
    });
  } else if (op == "plugin:updater|install") {
    hooks_.spawn([this, resolve] {
      std::shared_ptr<std::vector<std::uint8_t>> bytes;
      {
        std::lock_guard lock(mu_);
        // Copies the pointer under the lock, then installs without holding the lock, so a download
        // that finishes meanwhile is not blocked.
        bytes = downloaded_;
      }
      if (!bytes) return resolve(Error{kNothingPending});
      auto installed = updater_.install(*bytes);
      if (installed) {
        std::lock_guard lock(mu_);
        // Clears the held bytes only if they are still the ones just installed, so a newer
        // download stored meanwhile is kept. A failed install keeps the bytes, so install can be
        // called again.
        if (downloaded_ == bytes) downloaded_.reset();
      }
      resolve(done(installed));
    });
  } else if (op == "plugin:process|restart") {
    // Runs on the calling thread, not through spawn. The relaunch starts first, and quit comes
    // only after the resolve, so the page gets its null before the program ends.
    auto started = relaunch_after_exit(relaunch_);
    if (!started) return resolve(Error{started.error()});
    resolve(Json(nullptr));
    hooks_.quit();
  } else {
    // Unknown operations are answered with an error rather than dropped, which keeps the rule of
    // exactly one answer.
    resolve(Error{fmt::format("Command {} not found", op)});
  }
}

std::function<void(std::string_view, const nlohmann::json&, UpdateOperations::Resolver)>
make_updater_entry(ShellHooks hooks) {
  auto ops = std::make_shared<UpdateOperations>(builtin_config(), current_launch_command(),
                                                std::move(hooks));
  return [ops](std::string_view op, const nlohmann::json& args,
               UpdateOperations::Resolver resolve) { ops->handle(op, args, std::move(resolve)); };
}

}  // namespace norvane::update
