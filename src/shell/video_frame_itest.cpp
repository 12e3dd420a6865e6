/*
 * Runs frame extraction end to end, mostly against the installed ffmpeg and ffprobe, and in the
 * last test against shell scripts in their place. The suite makes its clips once with ffmpeg; the
 * tests then block on the coroutines, or start several at once on the fixture's runtime, and check
 * the image's size or the error text. Which programs a test can find is set by the PATH it hands
 * over, so a test takes a program away by pointing PATH at a folder of its own.
 */
#include "shell/video_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "net/runtime.hpp"
#include "process/process.hpp"
#include "process/test_support.hpp"

namespace pelm::shell {
namespace {

namespace fs = std::filesystem;
using process::testing::TempFolder;

// The \x89 escape ends before the P, which is no hex digit, so this is the eight-byte signature.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Width and height from a PNG's IHDR chunk, or {0, 0} when `png` is not one.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // The 24 bytes are the signature (8), the chunk's length (4), its type (4), the width (4) and
  // the height (4). The size is tested first, so the reads at 16 and 20 stay inside the string.
  if (png.size() < 24 || png.compare(0, 8, kPngSignature) != 0 || png.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  // PNG stores its numbers with the high byte first: 00 00 00 18 gives 24. Each byte goes through
  // unsigned char, as a negative char would set all the higher bits.
  auto big_endian = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return {big_endian(16), big_endian(20)};
}

class VideoFrameTest : public ::testing::Test {
 protected:
  // Tiny clips made by ffmpeg's own test sources: 24x16, a few frames.
  static void SetUpTestSuite() {
    clips_ = new TempFolder();
    // The clips cover both filters: the two mjpeg ones are expected to get the matrix filter, the
    // H.264 one the plain filter.
    make_clip({"-c:v", "mjpeg", "-colorspace", "bt470bg"}, "mjpeg clip.avi");
    make_clip({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m"},
              "h264 smpte170m.mp4");
    make_clip({"-c:v", "mjpeg"}, "vidéo 夜 'q'.mkv");
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  // A failed assertion returns from this function only, so the clips after it are still attempted.
  static void make_clip(std::vector<std::string> codec, const std::string& name) {
    // A static function has no fixture object, so it cannot use runtime_ and makes its own.
    net::Runtime runtime{net::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    // Ten frames a second for 0.3 seconds give three frames. The codec options go between the
    // input and the output name, because ffmpeg applies options to the file named after them.
    std::vector<std::string> arguments = {
        "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=24x16:rate=10:duration=0.3"};
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    arguments.push_back((clips_->path() / name).string());
    process::Command command{"ffmpeg", std::move(arguments), {}, system_path()};
    auto made = runtime.block_on(process::run(std::move(command), {}));
    ASSERT_TRUE(made && made->exit_code == 0)
        << name << ": " << (made ? made->error_output : made.error().diagnostic());
  }
  static env::Environment::Variables system_path() { return {{"PATH", "/usr/bin:/bin"}}; }
  static fs::path clip(const std::string& name) { return clips_->path() / name; }

  // Blocks the test's thread until the coroutine is done, so a test can use the result at once.
  Result<std::string> extract(const fs::path& video, env::Environment::Variables environment) {
    return runtime_.block_on(extract_video_frame_png(video, std::move(environment)));
  }
  std::string probe(const fs::path& video, env::Environment::Variables environment) {
    return runtime_.block_on(probe_video_frame_filter(video, std::move(environment)));
  }

  // Set before the first test and freed after the last; clip() dereferences it, so it may be
  // called only in between.
  static TempFolder* clips_;
  net::Runtime runtime_{net::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  TempFolder folder_;
};

TempFolder* VideoFrameTest::clips_ = nullptr;

TEST_F(VideoFrameTest, ExtractsTheFirstFrameAsPngWithTheFilterTheProbeChooses) {
  struct Case {
    std::string clip;
    std::string_view filter;
  };
  const Case cases[] = {
      {"mjpeg clip.avi", kVideoFrameMatrixFilter},
      {"h264 smpte170m.mp4", kVideoFramePlainFilter},
      // Blanks, quotes and non-ASCII letters reach both programs as one argument.
      {"vidéo 夜 'q'.mkv", kVideoFrameMatrixFilter},
  };
  for (const auto& c : cases) {
    // Both filters are expected to keep the picture's size, so the size check below could not
    // reveal a wrong choice; the probe is compared on its own.
    EXPECT_EQ(probe(clip(c.clip), system_path()), c.filter) << c.clip;
    auto png = extract(clip(c.clip), system_path());
    ASSERT_TRUE(png) << c.clip << ": " << png.error().diagnostic();
    EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{24, 16})) << c.clip;
  }
}

TEST_F(VideoFrameTest, ExtractionsRunAtOnce) {
  // All four are started before the first get(), with two worker threads to share. One clip is
  // there twice, so two runs also read the same file.
  std::vector<std::future<Result<std::string>>> runs;
  for (const auto* name :
       {"mjpeg clip.avi", "h264 smpte170m.mp4", "vidéo 夜 'q'.mkv", "mjpeg clip.avi"}) {
    runs.push_back(boost::asio::co_spawn(runtime_.executor(),
                                         extract_video_frame_png(clip(name), system_path()),
                                         boost::asio::use_future));
  }
  for (auto& run : runs) {
    auto png = run.get();
    ASSERT_TRUE(png) << png.error().diagnostic();
    EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{24, 16}));
  }
}

TEST_F(VideoFrameTest, WithoutFfprobeTheFrameIsStillExtracted) {
  // The folder holds a link to ffmpeg and nothing else, so a PATH of just this folder finds no
  // ffprobe.
  fs::create_symlink("/usr/bin/ffmpeg", folder_.path() / "ffmpeg");
  const env::Environment::Variables only_ffmpeg = {{"PATH", folder_.path().string()}};
  // With ffprobe this clip gets the matrix filter; a probe that cannot run falls back to the plain
  // one instead of failing.
  EXPECT_EQ(probe(clip("mjpeg clip.avi"), only_ffmpeg), kVideoFramePlainFilter);
  auto png = extract(clip("mjpeg clip.avi"), only_ffmpeg);
  ASSERT_TRUE(png) << png.error().diagnostic();
  EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>{24, 16}));
}

TEST_F(VideoFrameTest, WithoutFfmpegTheSpawnFails) {
  fs::create_symlink("/usr/bin/ffprobe", folder_.path() / "ffprobe");
  for (const auto& path : {folder_.path().string(), std::string()}) {
    auto png = extract(clip("mjpeg clip.avi"), {{"PATH", path}});
    ASSERT_FALSE(png);
    // The message is the bare code, and the reason for the failed start is kept in the cause.
    EXPECT_EQ(png.error().message(), kVideoFrameFfmpegSpawnFailed);
    EXPECT_NE(png.error().cause(), nullptr);
  }
}

TEST_F(VideoFrameTest, FileThatIsNoVideoAnswersFfmpegsTrimmedError) {
  const auto text = folder_.put("notes.mp4", "not a video at all\n");
  auto png = extract(text, system_path());
  ASSERT_FALSE(png);
  const std::string& message = png.error().message();
  EXPECT_TRUE(message.starts_with("video_frame_ffmpeg_failed:")) << message;
  // Some of ffmpeg's own text must follow the prefix, not the code alone.
  EXPECT_GT(message.size(), std::string("video_frame_ffmpeg_failed:").size()) << message;
  EXPECT_NE(message.find("notes.mp4"), std::string::npos) << message;
  EXPECT_FALSE(message.ends_with("\n")) << message;
}

// Stand-ins for both programs show the exact argument vectors and the handling of the probe's
// text and of an exit without an image.
TEST_F(VideoFrameTest, PassesTheArgumentsInOrderAndNeedsAnImage) {
  // Writes one argument a line to "<script>.calls", so a blank inside an argument does not split
  // it. The answer is in upper case while the filter choice matches lower case, so the matrix
  // filter expected below also proves the lower-casing.
  folder_.script("bin/ffprobe",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.calls\"\n"
                 "printf 'MJPEG\\nYUVJ422P\\nSMPTE170M\\n'");
  // A "ffmpeg.fail" file beside the script switches it to exit code 0 with text on stderr and
  // nothing on stdout.
  folder_.script("bin/ffmpeg",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.calls\"\n"
                 "[ -e \"$0.fail\" ] && { printf '\\n  broken frame \\n\\n' >&2; exit 0; }\n"
                 "printf 'image'");
  const env::Environment::Variables fakes = {{"PATH", (folder_.path() / "bin").string()}};
  // The file is not created, as the scripts never open it; the blank checks that the path stays
  // one argument.
  const std::string video = (folder_.path() / "in put.mov").string();

  auto png = extract(video, fakes);
  ASSERT_TRUE(png) << png.error().diagnostic();
  EXPECT_EQ(*png, "image");
  EXPECT_EQ(folder_.read("bin/ffprobe.calls"),
            "-v\nerror\n-select_streams\nv:0\n-show_entries\n"
            "stream=codec_name,pix_fmt,color_space\n-of\ndefault=nw=1:nk=1\n" +
                video + "\n");
  EXPECT_EQ(folder_.read("bin/ffmpeg.calls"),
            "-hide_banner\n-loglevel\nerror\n-i\n" + video +
                "\n-frames:v\n1\n-vf\n"
                "scale=in_color_matrix=bt470bg:out_color_matrix=bt709,format=rgb24\n"
                "-f\nimage2pipe\n-vcodec\npng\npipe:1\n");

  // Success with no output must still be an error, with stderr trimmed from "\n  broken frame
  // \n\n" to "broken frame".
  folder_.put("bin/ffmpeg.fail", "");
  auto empty = extract(video, fakes);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "video_frame_ffmpeg_failed:broken frame");
}

}  // namespace
}  // namespace pelm::shell
