// The frame encoder on a 2880 x 1800 screen, beside bare pixman + libjpeg-turbo doing the same
// scale and compression; and the tile comparison of a whole unchanged frame.

#include <benchmark/benchmark.h>
#include <pixman.h>
#include <turbojpeg.h>

#include <cstring>

#include "desktop_picture.hpp"
#include "stream/frame_encoder.hpp"
#include "stream/refine_dirty.hpp"

namespace nimbrel {
namespace {

using bench::desktop;

// The whole 2880x1800 frame is scaled to 1280x800 and compressed at quality 72, with no sharp pass
// and no patch; the result's size is reported in the "bytes" counter.
void encode_full_jpeg(benchmark::State& state) {
  FrameEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encoder.encodeFrame(desktop(), {0, 0, 2880, 1800}, {1280, 800}, 72, false,
                                    std::nullopt, ImageFormat::jpeg);
    // Only the last iteration's size reaches the counter, and a call that yields nothing counts as
    // 0 bytes.
    bytes = jpeg ? jpeg->size() : 0;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(encode_full_jpeg)->Name("encode_full_jpeg/2880x1800")->Unit(benchmark::kMillisecond);

// The same scale and compression done directly with pixman and libjpeg-turbo, as a floor to
// compare the encoder against.
void reference_pixman_turbojpeg(benchmark::State& state) {
  const PixelBuffer& frame = desktop();
  std::vector<std::uint8_t> scaled(1280 * 800 * 4);
  tjhandle jpeg = tjInitCompress();
  for (auto _ : state) {
    // Both images wrap existing buffers and are made and released inside the loop, so their setup
    // is timed with every frame.
    pixman_image_t* source = pixman_image_create_bits(
        PIXMAN_x8r8g8b8, 2880, 1800,
        reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(frame.data())),
        static_cast<int>(frame.bytesPerRow()));
    pixman_image_t* target = pixman_image_create_bits(
        PIXMAN_x8r8g8b8, 1280, 800, reinterpret_cast<std::uint32_t*>(scaled.data()), 1280 * 4);
    pixman_transform_t transform;
    // A pixman transform maps destination to source coordinates, so each factor is source over
    // destination: 2880/1280 = 2.25 across and 1800/800 = 2.25 down.
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(2880.0 / 1280),
                                pixman_double_to_fixed(1800.0 / 800));
    pixman_image_set_transform(source, &transform);
    pixman_image_set_filter(source, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // With pad repeat, bilinear samples at the border reuse the edge pixels instead of blending in
    // the empty area outside the image.
    pixman_image_set_repeat(source, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0, 1280, 800);
    pixman_image_unref(source);
    pixman_image_unref(target);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // BGRX is the byte order of x8r8g8b8 in little-endian memory. The call uses a row pitch of
    // 1280*4, 4:2:0 subsampling and the encoder's quality of 72, with flags 0 so that
    // libjpeg-turbo allocates `out`, which is freed on every pass.
    tjCompress2(jpeg, scaled.data(), 1280, 1280 * 4, 800, TJPF_BGRX, &out, &size, TJSAMP_420, 72, 0);
    benchmark::DoNotOptimize(out);
    tjFree(out);
  }
  tjDestroy(jpeg);
}
BENCHMARK(reference_pixman_turbojpeg)
    ->Name("reference_pixman_turbojpeg/2880x1800")
    ->Unit(benchmark::kMillisecond);

// The same frame and target as the full encode, but given the 64x64 patch at (640, 400), timed in
// microseconds.
void encode_patch_jpeg(benchmark::State& state) {
  FrameEncoder encoder;
  for (auto _ : state) {
    auto jpeg = encoder.encodeFrame(desktop(), {0, 0, 2880, 1800}, {1280, 800}, 72, false,
                                    Rect{640, 400, 64, 64}, ImageFormat::jpeg);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(encode_patch_jpeg)->Name("encode_patch_jpeg/64x64")->Unit(benchmark::kMicrosecond);

// The whole layer's sharp pass, scaled in the encoder's row bands (one per core) and, for
// comparison, in one piece.
void encode_sharp_jpeg(benchmark::State& state) {
  // The benchmark argument, 0 or 1 as registered below, goes straight to the encoder's
  // constructor.
  FrameEncoder encoder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto jpeg = encoder.encodeFrame(desktop(), {0, 0, 2880, 1800}, {1280, 800}, 90, true,
                                    std::nullopt, ImageFormat::jpeg);
    benchmark::DoNotOptimize(jpeg);
  }
}
// Real time is used because row bands can run off the benchmark thread, whose CPU time alone would
// undercount them.
BENCHMARK(encode_sharp_jpeg)
    ->Name("encode_sharp_jpeg/2880x1800")
    ->ArgName("bands")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void encode_sharp_patch_jpeg(benchmark::State& state) {
  FrameEncoder encoder;
  for (auto _ : state) {
    auto jpeg = encoder.encodeFrame(desktop(), {0, 0, 2880, 1800}, {1280, 800}, 90, true,
                                    Rect{640, 400, 64, 64}, ImageFormat::jpeg);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(encode_sharp_patch_jpeg)
    ->Name("encode_sharp_patch_jpeg/64x64")
    ->Unit(benchmark::kMicrosecond);

// Patches of a few sizes in turn, as text lines and window chrome come: each size scales a
// source window of its own.
void encode_sharp_patches_jpeg(benchmark::State& state) {
  FrameEncoder encoder;
  // `next++ % 3` cycles the crops: passes 0, 3, 6… use 64x64, passes 1, 4… the 400x16 strip, and
  // passes 2, 5… the 160x32 one.
  const Rect crops[] = {{640, 400, 64, 64}, {100, 700, 400, 16}, {900, 30, 160, 32}};
  std::size_t next = 0;
  for (auto _ : state) {
    auto jpeg = encoder.encodeFrame(desktop(), {0, 0, 2880, 1800}, {1280, 800}, 90, true,
                                    crops[next++ % std::size(crops)], ImageFormat::jpeg);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(encode_sharp_patches_jpeg)
    ->Name("encode_sharp_patch_jpeg/three_sizes")
    ->Unit(benchmark::kMicrosecond);

void encode_full_heic(benchmark::State& state) {
  FrameEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto heic = encoder.encodeFrame(desktop(), {0, 0, 2880, 1800}, {1280, 800}, 72, false,
                                    std::nullopt, ImageFormat::heic);
    bytes = heic ? heic->size() : 0;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(encode_full_heic)
    ->Name("encode_full_heic/1280x800")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();  // x265 encodes on threads of its own

void refine_dirty(benchmark::State& state) {
  const PixelBuffer& frame = desktop();
  // The copy is made once, outside the timed loop. Because it matches the frame everywhere, every
  // pass compares the whole 2880x1800 rectangle with no tile found changed.
  const PixelBuffer copy = frame.copy();
  for (auto _ : state) {
    auto changed = refineDirty({{0, 0, 2880, 1800}}, frame, copy);
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(refine_dirty)->Name("refine_dirty/2880x1800")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel

