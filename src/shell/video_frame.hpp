#pragma once
// A still image of a video: ffprobe names the first video stream's codec, pixel format and
// colour space, which choose the colour conversion; ffmpeg then decodes the first frame and
// writes it as a PNG image on its standard output, straight into memory (no temporary file).
// Both programs are found by their bare names in the PATH of the environment given, get the
// video's path as one argument (never through a shell), read an empty standard input and run
// under a generous time limit.
//
// Thread safety: free functions without shared state; any number of extractions may run at
// once, each with its own child processes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"

namespace pelm::shell {

// Failure codes. The spawn failure carries the reason as its cause; the ffmpeg failure is
// followed by ":" and ffmpeg's trimmed standard error (possibly empty).
inline constexpr std::string_view kVideoFrameFfmpegSpawnFailed = "video_frame_ffmpeg_spawn_failed";
inline constexpr std::string_view kVideoFrameFfmpegFailed = "video_frame_ffmpeg_failed";

// The two filters: converting from the BT.470BG (BT.601) matrix to BT.709, or only to RGB.
inline constexpr std::string_view kVideoFrameMatrixFilter =
    "scale=in_color_matrix=bt470bg:out_color_matrix=bt709,format=rgb24";
inline constexpr std::string_view kVideoFramePlainFilter = "format=rgb24";

// Limits that keep a hanging program from holding a command forever; far above what a first
// frame takes.
inline constexpr std::chrono::seconds kVideoProbeTimeLimit{60};
inline constexpr std::chrono::seconds kVideoDecodeTimeLimit{300};
// Most bytes of PNG (and of error text) kept from ffmpeg.
inline constexpr std::size_t kVideoFrameOutputCap = std::size_t{256} * 1024 * 1024;

// The filter for a probe text (ffprobe's output, ASCII lower case): the matrix filter when it
// holds "bt470bg", or "smpte170m" together with "mjpeg"; else the plain filter.
std::string_view choose_video_frame_filter(std::string_view probe_text);

// Runs ffprobe on the first video stream of `video` and answers the filter for what it printed.
// A missing, failing or timed-out ffprobe is not an error: the plain filter is answered.
boost::asio::awaitable<std::string> probe_video_frame_filter(
    std::filesystem::path video, env::Environment::Variables environment);

// The first frame of `video` as the bytes of a PNG image. Fails with
// "video_frame_ffmpeg_spawn_failed" when ffmpeg cannot be started or its output cannot be
// collected (time-out and cancellation included), and with "video_frame_ffmpeg_failed:<its
// trimmed standard error>" when it exits with another code than 0 or writes no image.
boost::asio::awaitable<Result<std::string>> extract_video_frame_png(
    std::filesystem::path video, env::Environment::Variables environment);

}  // namespace pelm::shell
