#include "sidecar/sidecar.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "sidecar/helper_reader.h"

namespace norvane::sidecar {

namespace {

using Child = std::shared_ptr<ChildProcess>;

// The "sidecar lock" guards only single map operations; starts and kills happen outside it.
struct Registry {
  std::mutex mu;
  std::map<std::string, Child> helpers;
  std::shared_ptr<ProcessSpawner> spawner;
  SpeechRunner speech_runner;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Background tasks, counted so that a tool or a test can wait for the streams to drain.
struct Tasks {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

Tasks& tasks() {
  static Tasks t;
  return t;
}

// Helper readers still to tell how their helper ended; a stop waits for them.
Tasks& readers() {
  static Tasks t;
  return t;
}

void spawn_task(std::function<void()> body) {
  {
    std::lock_guard lock(tasks().mu);
    ++tasks().running;
  }
  std::thread([body = std::move(body)] {
    body();
    {
      std::lock_guard lock(tasks().mu);
      --tasks().running;
    }
    tasks().idle.notify_all();
  }).detach();
}

Child take_entry(const std::string& role) {
  std::lock_guard lock(registry().mu);
  auto node = registry().helpers.extract(role);
  return node ? std::move(node.mapped()) : nullptr;
}

// The entry stays when a newer helper of the role has replaced this one.
void unregister_own(const std::string& role, const Child& child) {
  std::lock_guard lock(registry().mu);
  auto it = registry().helpers.find(role);
  if (it != registry().helpers.end() && it->second == child) registry().helpers.erase(it);
}

void read_helper(AppHandle& app, CaptureState& capture, std::string role, Child child,
                 std::shared_ptr<AudioChannel> audio) {
  HelperReader reader(app, capture, role, std::move(audio));
  for (;;) {
    auto event = child->next_event();
    if (auto* out = std::get_if<StdoutChunk>(&event)) {
      reader.on_stdout(out->bytes);
    } else if (auto* err = std::get_if<StderrChunk>(&event)) {
      reader.on_stderr(err->bytes);
    } else if (auto* done = std::get_if<Terminated>(&event)) {
      reader.on_exit(*done);
      unregister_own(role, child);
      return;
    } else if (std::holds_alternative<EventsEnded>(event)) {
      return;
    }
    // A read failure is not fatal: the next event tells how the helper fares.
  }
}

}  // namespace

Status start(AppHandle& app, CaptureState& capture, const std::string& api_key,
             const std::string& source, const std::string& role, SpeechKeySource refresh_key) {
  if (auto old = take_entry(role)) old->kill();

  std::shared_ptr<ProcessSpawner> spawner;
  SpeechRunner run_speech;
  {
    std::lock_guard lock(registry().mu);
    if (!registry().spawner) registry().spawner = make_posix_spawner();
    spawner = registry().spawner;
    run_speech = registry().speech_runner ? registry().speech_runner : SpeechRunner(run_deepgram);
  }

  auto audio = std::make_shared<AudioChannel>();
  auto path = spawner->locate("norvane-audio");
  if (!path) {
    return Error{
        fmt::format("Audio sidecar missing. Run: npm run build:audio \u2014 {}", path.error())};
  }
  auto spawned = spawner->spawn(path.value(), {"--source", source});
  if (!spawned) {
    return Error{fmt::format("Failed to start audio capture ({}): {}", role, spawned.error())};
  }
  Child child = std::move(spawned).value();

  Child replaced;
  {
    std::lock_guard lock(registry().mu);
    replaced = std::exchange(registry().helpers[role], child);
  }
  // Another start of this role ran at the same time: no helper may stay unregistered.
  if (replaced) replaced->kill();

  spawn_task([&app, &capture, role, api_key, audio, run_speech, refresh_key] {
    run_speech(app, capture, role, api_key, audio, refresh_key);
  });
  {
    std::lock_guard lock(readers().mu);
    ++readers().running;
  }
  spawn_task([&app, &capture, role, child, audio] {
    read_helper(app, capture, role, child, audio);
    {
      std::lock_guard lock(readers().mu);
      --readers().running;
    }
    readers().idle.notify_all();
  });
  return ok_status();
}

void stop() {
  std::map<std::string, Child> taken;
  {
    std::lock_guard lock(registry().mu);
    taken.swap(registry().helpers);
  }
  for (auto& [role, child] : taken) child->kill();
  // The killed helpers' exits are told before the stop returns, so none of them can land on the
  // state of a start that follows.
  std::unique_lock lock(readers().mu);
  readers().idle.wait_for(lock, std::chrono::seconds(2), [] { return readers().running == 0; });
}

std::optional<pid_t> registered_pid(const std::string& role) {
  std::lock_guard lock(registry().mu);
  auto it = registry().helpers.find(role);
  if (it == registry().helpers.end()) return std::nullopt;
  return it->second->pid();
}

void wait_for_tasks() {
  std::unique_lock lock(tasks().mu);
  tasks().idle.wait(lock, [] { return tasks().running == 0; });
}

void set_spawner(std::shared_ptr<ProcessSpawner> spawner) {
  std::lock_guard lock(registry().mu);
  registry().spawner = std::move(spawner);
}

void set_speech_runner(SpeechRunner runner) {
  std::lock_guard lock(registry().mu);
  registry().speech_runner = std::move(runner);
}

}  // namespace norvane::sidecar
