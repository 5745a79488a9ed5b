/*
 * Runs a one-off PulseAudio connection on a private main loop to learn whether an audio server
 * answers, and its name, version, default source and default sink. Once the context is ready, the
 * state callback asks for server info. Both callbacks fill one Query on the stack and set done,
 * which ends the loop the caller spins until a three-second deadline. Everything is torn down
 * before the result is logged.
 */
#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>

#include <spdlog/spdlog.h>

#include "overlay/panel.h"

namespace norvane::overlay {
namespace {

// Start-up must not hang on an audio server that accepts but never answers.
constexpr auto kAudioServerTimeout = std::chrono::seconds(3);

// Both callbacks reach this through userdata. A non-empty failure marks the check as failed, and
// done ends the polling loop.
struct Query {
  bool done = false;
  std::string failure;
  std::string server;
  std::string default_source;
  std::string default_sink;
};

// Null and empty strings both become "none" in the log.
std::string or_none(const char* text) {
  return text && *text ? text : "none";
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto& query = *static_cast<Query*>(userdata);
  if (info) {
    query.server = fmt::format("{} {}", or_none(info->server_name), or_none(info->server_version));
    query.default_source = or_none(info->default_source_name);
    query.default_sink = or_none(info->default_sink_name);
  } else {
    query.failure = "no server information";
  }
  query.done = true;
}

void on_context_state(pa_context* context, void* userdata) {
  auto& query = *static_cast<Query*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      // Only this reference to the operation is dropped; on_server_info still runs later and sets
      // done.
      pa_operation_unref(pa_context_get_server_info(context, on_server_info, userdata));
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // Failure or termination ends the wait, with PulseAudio's error text as the reason.
      query.failure = pa_strerror(pa_context_errno(context));
      query.done = true;
      break;
    default:
      break;
  }
}

}  // namespace

// Linux asks no permission for audio; what start-up can learn is whether a server answers and
// which devices capture will use.
void request_media_permissions() {
  Query query;
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Norvane");
  pa_context_set_state_callback(context, on_context_state, &query);
  // Never start a server of our own: a missing one is what this check reports.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // A failed connect brings no callback, so done is set here and the loop below is skipped.
    query.failure = pa_strerror(pa_context_errno(context));
    query.done = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAudioServerTimeout;
  while (!query.done) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining microseconds become the poll timeout, so no iteration waits past the deadline.
    if (left.count() <= 0) {
      query.failure = "no answer";
      break;
    }
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
      query.failure = "audio main loop failed";
      break;
    }
  }
  // Read before disconnecting, because the address is logged whether or not the check succeeded.
  const std::string address = or_none(pa_context_get_server(context));
  // Cleared before disconnecting, which moves the context to the terminated state; if it stayed
  // set, on_context_state would write a failure into a query that had succeeded.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);

  if (!query.failure.empty()) {
    spdlog::warn("audio server unavailable at {}: {}", address, query.failure);
    return;
  }
  spdlog::info("audio server: {} at {} (default source: {}, default sink: {})", query.server,
               address, query.default_source, query.default_sink);
}

}  // namespace norvane::overlay
