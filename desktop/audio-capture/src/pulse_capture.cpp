#include "pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <functional>
#include <span>
#include <vector>

#include "capture_texts.h"
#include "level_meter.h"
#include "pcm_converter.h"

namespace norvane_audio {
namespace {

constexpr pa_usec_t kFragmentUsec = 50 * 1000;  // how often the server hands over audio
constexpr double kMaxChunkSeconds = 0.1;        // a late burst still leaves in short chunks

// Sample types the converter reads as they are; for any other the server converts the sample
// type (never the channel layout or the rate) to float.
SampleType sampleTypeOf(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
      return SampleType::int16;
    case PA_SAMPLE_S32LE:
      return SampleType::int32;
    case PA_SAMPLE_FLOAT32LE:
      return SampleType::float32;
    default:
      return SampleType::other;
  }
}

PcmFormat formatOf(const pa_sample_spec& spec) {
  return {static_cast<double>(spec.rate), spec.channels, sampleTypeOf(spec.format)};
}

struct ServerDefaults {
  std::string source;
  std::string sink;
};

struct Device {
  std::string name;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool found = false;
  bool monitor = false;  // the source replays a sink
};

// One connection to the server and one record stream, driven by a mainloop on this thread.
class PulseSession {
 public:
  PulseSession(Output& out, Source source) : out_(out), source_(source) {
    loop_ = pa_mainloop_new();
    api_ = pa_mainloop_get_api(loop_);
    // A pipe's write end reports an error as soon as its reader is gone, audio or not.
    stdoutWatch_ = api_->io_new(
        api_, out.fd(), static_cast<pa_io_event_flags_t>(PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR),
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
          static_cast<PulseSession*>(self)->out_.outputGone();
        },
        this);
    context_ = pa_context_new(api_, "norvane-audio");
  }

  ~PulseSession() {
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    api_->io_free(stdoutWatch_);
    pa_mainloop_free(loop_);
  }

  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  std::optional<std::string> run() {
    const bool mic = source_ == Source::mic;
    out_.emit("log", std::nullopt, mic ? kRequestingMic : kRequestingSystem);
    if (!connect()) return failure_;
    auto device = findDevice();
    if (!device) return failure_;
    if (sampleTypeOf(device->spec.format) == SampleType::other) {
      device->spec.format = PA_SAMPLE_FLOAT32LE;
    }
    if (!converter_.prepare(formatOf(device->spec))) {
      return std::string(describe(CaptureError::converterFailed));
    }
    if (mic) out_.emit("log", std::nullopt, micInputText(device->spec.rate, device->spec.channels));
    if (!startStream(*device)) return failure_;
    out_.emit("ready", std::nullopt, mic ? kReadyMic : kReadySystem);
    onRead();  // what arrived while the stream was getting ready

    capturing_ = true;
    int ignored = 0;
    if (pa_mainloop_run(loop_, &ignored) < 0) stop(PA_ERR_INTERNAL);
    return std::nullopt;
  }

 private:
  bool fail(int error) {
    failure_ = pa_strerror(error);
    return false;
  }
  bool fail(CaptureError error) {
    failure_ = describe(error);
    return false;
  }
  bool failFromServer() { return fail(context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL); }

  // Runs the loop until `done` holds; false (with the failure text) when the connection fails.
  bool iterateUntil(const std::function<bool()>& done) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return failFromServer();
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return fail(PA_ERR_INTERNAL);
    }
    return true;
  }

  bool await(pa_operation* op) {
    if (!op) return failFromServer();
    const bool ok =
        iterateUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    return ok;
  }

  bool connect() {
    // Never start a server of our own: with none running, capture fails and says so.
    if (context_ && pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        iterateUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
      return true;
    }
    failFromServer();
    if (context_ && pa_context_errno(context_) == PA_ERR_ACCESS && source_ == Source::mic) {
      return fail(CaptureError::micDenied);
    }
    return false;
  }

  // The device to record, asked afresh on every start: its format can change between streams.
  std::optional<Device> findDevice() {
    ServerDefaults defaults;
    const bool answered = await(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* out) {
          auto* d = static_cast<ServerDefaults*>(out);
          if (info && info->default_source_name) d->source = info->default_source_name;
          if (info && info->default_sink_name) d->sink = info->default_sink_name;
        },
        &defaults));
    if (!answered) return std::nullopt;

    Device device;
    device.name = defaults.source;
    if (source_ == Source::system) {
      device.name.clear();
      if (!defaults.sink.empty() && !await(pa_context_get_sink_info_by_name(
                                        context_, defaults.sink.c_str(),
                                        [](pa_context*, const pa_sink_info* info, int, void* out) {
                                          if (info && info->monitor_source_name) {
                                            static_cast<Device*>(out)->name =
                                                info->monitor_source_name;
                                          }
                                        },
                                        &device))) {
        return std::nullopt;
      }
    }
    if (!device.name.empty() && !await(pa_context_get_source_info_by_name(
                                    context_, device.name.c_str(),
                                    [](pa_context*, const pa_source_info* info, int, void* out) {
                                      if (!info) return;
                                      auto* d = static_cast<Device*>(out);
                                      d->spec = info->sample_spec;
                                      d->map = info->channel_map;
                                      d->found = true;
                                      d->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                                    },
                                    &device))) {
      return std::nullopt;
    }
    if (source_ == Source::system && !device.found) {
      fail(CaptureError::noOutput);
      return std::nullopt;
    }
    // With no input device the server makes a speaker monitor the default source: recording it
    // would put the other side of the call in the user's own words.
    if (source_ == Source::mic && (!device.found || device.monitor)) {
      fail(CaptureError::noMicrophone);
      return std::nullopt;
    }
    return device;
  }

  bool startStream(const Device& device) {
    const pa_channel_map* map =
        pa_channel_map_compatible(&device.map, &device.spec) ? &device.map : nullptr;
    stream_ = pa_stream_new(context_, "capture", &device.spec, map);
    if (!stream_) return failFromServer();
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseSession*>(self)->onStateChange(); },
        this);
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* self) { static_cast<PulseSession*>(self)->onStateChange(); }, this);
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &device.spec));
    // Recording stays on this device: when it goes away the stream ends and says so, instead
    // of moving silently to whatever the server falls back to (often a speaker monitor).
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, device.name.c_str(), &attr, flags) < 0) {
      return failFromServer();
    }
    const bool settled = iterateUntil([this] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return false;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return failFromServer();
    format_ = formatOf(*pa_stream_get_sample_spec(stream_));
    // Reading starts once the format is known: data can arrive in the same iteration that makes
    // the stream ready, and converting it with no format would never advance.
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, size_t, void* self) { static_cast<PulseSession*>(self)->onRead(); },
        this);
    return true;
  }

  void onStateChange() {
    if (!capturing_) return;  // start-up checks the states itself
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
        !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      stop(pa_context_errno(context_));
    }
  }

  // The stream ended after start-up: say why, once, and let `run` return.
  void stop(int error) {
    if (stopped_) return;
    stopped_ = true;
    out_.emit("error", std::nullopt,
              pa_strerror(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error));
    api_->quit(api_, 0);
  }

  // The server may hand one fragment over in several pieces: join what is readable now, so a
  // chunk covers the whole fragment instead of a few frames.
  void onRead() {
    received_.clear();
    const void* data = nullptr;
    size_t size = 0;
    while (pa_stream_readable_size(stream_) > 0) {
      if (pa_stream_peek(stream_, &data, &size) < 0 || size == 0) break;
      const auto* bytes = static_cast<const std::byte*>(data);
      if (data) received_.insert(received_.end(), bytes, bytes + size);  // a hole has no data
      pa_stream_drop(stream_);
    }
    if (!received_.empty()) deliver(received_);
  }

  void deliver(std::span<const std::byte> data) {
    if (source_ == Source::system && !loggedFormat_) {
      loggedFormat_ = true;
      out_.emit(
          "log", std::nullopt,
          inputAudioText(format_.rate, format_.channels, static_cast<uint32_t>(format_.type)));
    }
    const size_t sliceBytes =
        std::max<size_t>(1, static_cast<size_t>(format_.rate * kMaxChunkSeconds)) *
        format_.bytesPerFrame();
    for (size_t offset = 0; offset < data.size(); offset += sliceBytes) {
      const auto chunk = converter_.convert(
          format_, data.subspan(offset, std::min(sliceBytes, data.size() - offset)));
      emitChunk(out_, meter_, chunk);
    }
  }

  Output& out_;
  const Source source_;
  pa_mainloop* loop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  pa_io_event* stdoutWatch_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string failure_;
  PcmFormat format_;
  std::vector<std::byte> received_;  // reused between reads
  PCMConverter converter_;
  LevelMeter meter_;
  bool capturing_ = false;
  bool stopped_ = false;
  bool loggedFormat_ = false;
};

}  // namespace

std::optional<std::string> MicCaptureRunner::run() {
  return PulseSession(out_, Source::mic).run();
}

std::optional<std::string> SystemCaptureRunner::run() {
  return PulseSession(out_, Source::system).run();
}

}  // namespace norvane_audio
