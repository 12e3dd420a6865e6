/*
 * Gets the first frame of a video as PNG bytes by running two child processes in turn. The probe's
 * output is searched for codec and colour names, which select one of two filter strings, and that
 * string becomes an argument of the decoder. A failed probe only costs the matrix conversion,
 * while a failed decode is answered as an error.
 */
#include "shell/video_frame.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "process/process.hpp"

namespace pelm::shell {

namespace fs = std::filesystem;

std::string_view choose_video_frame_filter(std::string_view probe_text) {
  // "codec_name=mjpeg" holds "mjpeg": one test covers both forms of ffprobe's output.
  const bool mjpeg = probe_text.find("mjpeg") != std::string_view::npos;
  const bool bt470bg = probe_text.find("bt470bg") != std::string_view::npos;
  const bool smpte170m = probe_text.find("smpte170m") != std::string_view::npos;
  // smpte170m alone is not enough: with h264 it gets the plain filter, with mjpeg the matrix one.
  // bt470bg selects the matrix filter whatever the codec.
  return bt470bg || (mjpeg && smpte170m) ? kVideoFrameMatrixFilter : kVideoFramePlainFilter;
}

boost::asio::awaitable<std::string> probe_video_frame_filter(
    fs::path video, env::Environment::Variables environment) {
  process::Command command;
  command.program = "ffprobe";
  // These options make ffprobe print bare values without section wrappers or keys, and errors
  // alone on its error output.
  command.arguments = {"-v",
                       "error",
                       "-select_streams",
                       "v:0",
                       "-show_entries",
                       "stream=codec_name,pix_fmt,color_space",
                       "-of",
                       "default=nw=1:nk=1",
                       video.string()};
  command.environment = std::move(environment);
  process::RunOptions options;
  options.time_limit = kVideoProbeTimeLimit;
  auto outcome = co_await process::run(std::move(command), std::move(options));
  // Without a probe the frame is still extracted, with the plain conversion.
  std::string probe_text;
  // The signal is tested beside the exit code, so output from a killed probe is not used. The text
  // then stays empty, which selects the plain filter.
  if (outcome && outcome->term_signal == 0 && outcome->exit_code == 0) {
    // The search is case-sensitive and looks for lower-case names, hence the folding.
    probe_text = ascii::to_lower(utf8::decode_lossy(outcome->output));
  }
  co_return std::string(choose_video_frame_filter(probe_text));
}

boost::asio::awaitable<Result<std::string>> extract_video_frame_png(
    fs::path video, env::Environment::Variables environment) {
  // Both arguments are copied here because the decoder below needs them again.
  std::string filter = co_await probe_video_frame_filter(video, environment);

  process::Command command;
  command.program = "ffmpeg";
  command.arguments = {"-hide_banner", "-loglevel", "error", "-i",    video.string(),
                       "-frames:v",    "1",         "-vf",   filter,  "-f",
                       "image2pipe",   "-vcodec",   "png",   "pipe:1"};
  command.environment = std::move(environment);
  process::RunOptions options;
  options.time_limit = kVideoDecodeTimeLimit;
  options.output_cap = kVideoFrameOutputCap;
  auto outcome = co_await process::run(std::move(command), std::move(options));
  if (!outcome) co_return fail(Error(std::string(kVideoFrameFfmpegSpawnFailed), outcome.error()));
  // A clean exit without output counts as a failure too, so a successful result is never an empty
  // string.
  if (outcome->term_signal != 0 || outcome->exit_code != 0 || outcome->output.empty()) {
    const std::string error_text = utf8::decode_lossy(outcome->error_output);
    co_return fail(std::string(kVideoFrameFfmpegFailed) + ":" +
                   std::string(utf8::trim(error_text)));
  }
  co_return std::move(outcome->output);
}

}  // namespace pelm::shell
