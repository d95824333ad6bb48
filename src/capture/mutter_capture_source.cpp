/*
 * Captures one monitor of a Mutter desktop through PipeWire and delivers its frames to a
 * FrameSlot. monitors() lists the remote desktop's streams as Monitors. start() keeps the running
 * Stream when it is still for that monitor, alive and not stalled; otherwise it tears the old one
 * down and builds a new one on the blocking executor. Each Stream runs its own PipeWire thread and
 * negotiates a 32-bit format. It copies the newest buffer, cropped, into a PixelBuffer for the
 * slot, and it reports the pointer position to the desktop. lock_ guards only stream_ and
 * current_, and streams are destroyed outside it.
 */
#include "capture/mutter_capture_source.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "async/await_on.hpp"
#include "base/log.hpp"
#include "platform/mutter_layout.hpp"
#include "platform/mutter_remote_desktop.hpp"

namespace nimbrel {

namespace {

// How long stalled() lets a new stream go without a frame before start() restarts it.
constexpr auto kFirstFrameWait = std::chrono::seconds(1);

// The two meta headers plus 4 bytes per bitmap pixel: 64 x 64 needs 16384 bytes beyond the
// headers.
constexpr std::size_t cursorMetaSize(int width, int height) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t(width) * height * 4;
}

void initPipeWire() {
  // The static local's initialisation runs pw_init once per process, even when streams start on
  // several threads.
  static const bool done = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

Monitor monitorOf(const MutterOutput& output) {
  Monitor monitor;
  // The display ID comes from the connector's name, which restart() matches again to find the
  // stream.
  monitor.displayID = connectorID(output.connector);
  monitor.bounds = output.bounds;
  monitor.pixelWidth = output.pixelWidth;
  monitor.pixelHeight = output.pixelHeight;
  monitor.primary = output.primary;
  return monitor;
}

}  // namespace

// One PipeWire stream of one monitor, on a PipeWire thread of its own. Frames are copied out
// of the shared memory at once, so that the desktop gets its buffer back before the next one.
class MutterCaptureSource::Stream {
 public:
  // The slot is held by reference and must outlive the stream. begin() must be called before any
  // frame can come.
  Stream(std::shared_ptr<MutterRemoteDesktop> desktop, MutterRemoteDesktop::Stream stream,
         std::uint64_t generation, FrameSlot& slot)
      : desktop_(std::move(desktop)), stream_(std::move(stream)), generation_(generation),
        slot_(slot) {}

  ~Stream() {
    // The thread is joined first so that no callback runs while the objects it uses are destroyed.
    // The others go in reverse order of creation, and each is checked because begin() may have
    // thrown partway.
    if (loop_) pw_thread_loop_stop(loop_);  // joins the PipeWire thread
    if (pwStream_) pw_stream_destroy(pwStream_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }

  // Connects to the stream's node. Throws CaptureError when PipeWire cannot be reached.
  void begin() {
    // Up to the thread's start, nothing runs on the loop; after it, every PipeWire call is made
    // under the loop lock, which Unlock releases even when a step throws.
    initPipeWire();
    loop_ = pw_thread_loop_new("nimbrel-capture", nullptr);
    if (!loop_) throw CaptureError::failed("couldn't start a PipeWire thread");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) throw CaptureError::failed("couldn't create a PipeWire context");
    if (pw_thread_loop_start(loop_) < 0) throw CaptureError::failed("couldn't start a PipeWire thread");
    pw_thread_loop_lock(loop_);
    struct Unlock {
      pw_thread_loop* loop;
      ~Unlock() { pw_thread_loop_unlock(loop); }
    } unlock{loop_};
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
      // pw_context_connect reports its failure through errno.
      throw CaptureError::failed(std::string("couldn't connect to PipeWire: ") + std::strerror(errno));
    }
    pwStream_ = pw_stream_new(core_, "Nimbrel screen",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                                // a gone monitor's stream is never swapped for
                                                // another source (a camera, say)
                                                PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
    if (!pwStream_) throw CaptureError::failed("couldn't create a PipeWire stream");
    // One events table serves every stream; the Stream itself is passed as the data pointer, which
    // each callback casts back.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<Stream*>(data)->stateChanged(state, error);
      };
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<Stream*>(data)->paramChanged(id, param);
      };
      e.process = [](void* data) { static_cast<Stream*>(data)->process(); };
      return e;
    }();
    // listener_ is a member because PipeWire keeps the hook linked for the stream's whole life.
    pw_stream_add_listener(pwStream_, &listener_, &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // The preferred size is the output's own, and any size from 1 x 1 to 16384 x 16384 is
    // accepted.
    const spa_rectangle size = SPA_RECTANGLE(std::uint32_t(stream_.output.pixelWidth),
                                             std::uint32_t(stream_.output.pixelHeight));
    const spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    const spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
    // Preferring 0/1 while accepting up to 360/1 leaves the pace to the desktop.
    const spa_fraction rate = SPA_FRACTION(0, 1);
    const spa_fraction minRate = SPA_FRACTION(0, 1);
    const spa_fraction maxRate = SPA_FRACTION(360, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
    // Set before connecting, so stalled() counts the whole negotiation against the one-second
    // wait.
    began_ = std::chrono::steady_clock::now();
    const int result = pw_stream_connect(
        pwStream_, PW_DIRECTION_INPUT, stream_.node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (result < 0) {
      throw CaptureError::failed(std::string("couldn't connect to the screen stream: ") +
                                 std::strerror(-result));
    }
  }

  // A stream also counts as dead once the desktop stops running or reports a generation other than
  // the one read in restart().
  bool alive() const {
    return !ended_.load() && desktop_->running() && desktop_->generation() == generation_;
  }

  // The desktop draws a monitor's first frame for a new stream once, when the stream starts;
  // on a busy machine that frame can be lost before any buffer is there for it, and a still
  // screen sends no other. A stream that has shown nothing a second after it began is started
  // again, which makes the desktop draw anew.
  bool stalled() const {
    return !framed_.load() && std::chrono::steady_clock::now() - began_ > kFirstFrameWait;
  }
  const std::string& endReason() const { return endReason_; }

 private:
  void end(const std::string& why) {
    // exchange lets only the first caller record a reason and log; later failures are ignored.
    if (ended_.exchange(true)) return;
    endReason_ = why;
    logLine(LogLevel::error, "screen capture stopped: " + why);
  }

  void stateChanged(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
      end(std::string("the screen stream failed: ") + (error ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && streaming_) {
      end("the desktop ended the screen stream");
    } else if (state == PW_STREAM_STATE_STREAMING) {
      streaming_ = true;
    }
  }

  // Only a settled Format fixes the frame size, which take() then uses for cropping and bounds.
  // The answer asks for mappable memory buffers (memfd or plain memory) and three metas: a header
  // for the corrupted flag, a video crop, and the cursor.
  void paramChanged(std::uint32_t id, const spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    width_ = int(info.size.width);
    height_ = int(info.size.height);
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[4];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64, 64)), int(cursorMetaSize(1, 1)),
                                 int(cursorMetaSize(384, 384)))));
    pw_stream_update_params(pwStream_, params, 4);
  }

  void process() {
    // Only the newest buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    // With buffers A, B and C queued, A and B go back at once and only C is copied.
    while (pw_buffer* next = pw_stream_dequeue_buffer(pwStream_)) {
      if (newest) pw_stream_queue_buffer(pwStream_, newest);
      newest = next;
    }
    if (!newest) return;
    // take() copies everything it keeps, so the buffer can go back right after.
    take(*newest->buffer);
    pw_stream_queue_buffer(pwStream_, newest);
  }

  void take(spa_buffer& buffer) {
    // The pointer is reported even from a buffer that is then dropped as corrupted or carries no
    // picture.
    if (auto* cursor = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        cursor && spa_meta_cursor_is_valid(cursor)) {
      // The position is the pointer's own; the hotspot only places the cursor's picture.
      const Point inStream{double(cursor->position.x), double(cursor->position.y)};
      // The position is moved from stream coordinates to the desktop's with the output's
      // placement.
      desktop_->notePointer(globalPosition(stream_.output, inStream));
    }
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
      return;
    }
    // Only the first data plane is read; packed BGRx/BGRA has just one.
    if (buffer.n_datas < 1) return;
    const spa_data& data = buffer.datas[0];
    // An empty chunk carries only the cursor.
    if (!data.data || !data.chunk || data.chunk->size == 0 || width_ <= 0 || height_ <= 0) return;
    int x = 0, y = 0, width = width_, height = height_;
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop && spa_meta_region_is_valid(crop)) {
      // The crop is clamped inside the negotiated frame. With width_ 1920, a crop at x 1800 that
      // is 200 wide becomes 120 wide.
      x = std::clamp(crop->region.position.x, 0, width_ - 1);
      y = std::clamp(crop->region.position.y, 0, height_ - 1);
      width = std::min(int(crop->region.size.width), width_ - x);
      height = std::min(int(crop->region.size.height), height_ - y);
    }
    // A zero stride falls back to tightly packed rows of width_ * 4 bytes.
    const std::size_t stride = data.chunk->stride > 0 ? std::size_t(data.chunk->stride)
                                                      : std::size_t(width_) * 4;
    const auto* base = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
    // The needed span ends at the last copied byte, not after a full last row. At stride 7680 with
    // a full 1920 x 1080 frame, it is 7680 * 1079 + 7680 = 8294400 bytes, checked with the offset
    // against maxsize.
    const std::size_t needed = stride * std::size_t(y + height - 1) + std::size_t(x + width) * 4;
    if (data.chunk->offset + needed > data.maxsize) {
      end("the desktop sent a frame smaller than its size");
      return;
    }
    auto pixels = std::make_shared<PixelBuffer>(width, height);
    // The copy goes row by row because the stride may be wider than the cropped row.
    for (int row = 0; row < height; ++row) {
      std::memcpy(pixels->row(row), base + stride * std::size_t(y + row) + std::size_t(x) * 4,
                  std::size_t(width) * 4);
    }
    // No damage from the desktop: the whole frame may have changed.
    slot_.accept(std::move(pixels), width, height, {});
    // A delivered frame clears the stall that start() watches for.
    framed_.store(true);
  }

  std::shared_ptr<MutterRemoteDesktop> desktop_;
  // A copy of the desktop's stream description: its node to connect to and the output for size and
  // placement.
  const MutterRemoteDesktop::Stream stream_;
  // The desktop's generation at the time the stream list was read, compared in alive().
  const std::uint64_t generation_;
  FrameSlot& slot_;
  // The PipeWire objects are created in begin() in field order and freed in reverse in the
  // destructor.
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* pwStream_ = nullptr;
  spa_hook listener_{};
  // On the PipeWire thread only:
  int width_ = 0;
  int height_ = 0;
  bool streaming_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<bool> framed_{false};  // a frame has come
  std::chrono::steady_clock::time_point began_;
  std::string endReason_;  // written once, before ended_ is read as true by others
};

MutterCaptureSource::MutterCaptureSource(Options options) : options_(std::move(options)) {}

// Stops any stream, and with it its thread, before slot_ is destroyed.
MutterCaptureSource::~MutterCaptureSource() { stopStream(); }

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work>> MutterCaptureSource::blocking(Work work) {
  // Runs `work` on the blocking executor so that PipeWire setup and teardown never block the
  // awaiting executor.
  return blockingOn(options_.blockingExecutor, std::move(work));
}

std::vector<Monitor> MutterCaptureSource::monitorList() {
  std::vector<Monitor> list;
  try {
    // Desktop errors surface to callers only as CaptureError.
    for (const auto& stream : options_.desktop->streams()) list.push_back(monitorOf(stream.output));
  } catch (const MutterError& error) {
    throw CaptureError::failed(error.what());
  }
  if (list.empty()) throw CaptureError::noDisplay();
  // orderMonitors gives the list a stable order whatever order the desktop gives.
  orderMonitors(list);
  return list;
}

boost::asio::awaitable<std::vector<Monitor>> MutterCaptureSource::monitors() {
  co_return co_await blocking([this] { return monitorList(); });
}

boost::asio::awaitable<void> MutterCaptureSource::start(Monitor monitor) {
  {
    const std::lock_guard guard(lock_);
    // The fast path only reads state under the lock; any other case rebuilds the stream.
    if (current_ == monitor && stream_ && stream_->alive() && !stream_->stalled()) co_return;
  }
  co_await blocking([this, monitor] { restart(monitor); });
}

void MutterCaptureSource::restart(const Monitor& monitor) {
  // The old stream stops first, so two PipeWire threads never feed the slot at once.
  stopStream();
  std::vector<MutterRemoteDesktop::Stream> streams;
  std::uint64_t generation = 0;
  try {
    streams = options_.desktop->streams();
    // The generation is read together with the stream list, so a later desktop change marks this
    // stream dead.
    generation = options_.desktop->generation();
  } catch (const MutterError& error) {
    throw CaptureError::failed(error.what());
  }
  auto found = std::find_if(streams.begin(), streams.end(), [&](const auto& stream) {
    return connectorID(stream.output.connector) == monitor.displayID;
  });
  // The monitor is matched by display ID against the fresh list, not against the caller's copy.
  if (found == streams.end()) throw CaptureError::failed("the monitor is no longer connected");
  auto stream = std::make_shared<Stream>(options_.desktop, *found, generation, slot_);
  // Cleared before the stream begins, so that its first frame is never lost: a still desktop
  // sends no second one.
  slot_.reset();
  // When begin() throws, the new stream is destroyed here, and stream_ stays empty from the
  // earlier stopStream().
  stream->begin();
  const std::lock_guard guard(lock_);
  stream_ = std::move(stream);
  current_ = monitor;
}

boost::asio::awaitable<void> MutterCaptureSource::stop() {
  co_await blocking([this] { stopStream(); });
}

void MutterCaptureSource::stopStream() {
  std::shared_ptr<Stream> stream;
  {
    const std::lock_guard guard(lock_);
    // Moving the pointer out leaves stream_ empty, so a concurrent start() sees no live stream and
    // rebuilds.
    stream = std::move(stream_);
    current_.reset();
  }
  stream.reset();  // stops its PipeWire thread, outside the lock
}

// Frames come only through the slot, which the stream's thread fills.
std::optional<FrameUpdate> MutterCaptureSource::latest() { return slot_.latest(); }

void MutterCaptureSource::setFrameListener(std::function<void()> listener) {
  slot_.setListener(std::move(listener));
}

}  // namespace nimbrel
