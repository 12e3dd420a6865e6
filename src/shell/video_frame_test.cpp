#include "shell/video_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelm::shell {
namespace {

TEST(VideoFrameFilterTest, ConvertsTheMatrixForBt470bgAndForMjpegWithSmpte170m) {
  struct Case {
    std::string probe_text;
    std::string_view filter;
  };
  const Case cases[] = {
      {"h264\nyuv420p\nbt470bg\n", kVideoFrameMatrixFilter},
      {"mjpeg\nyuvj420p\nsmpte170m\n", kVideoFrameMatrixFilter},
      {"codec_name=mjpeg\npix_fmt=yuvj422p\ncolor_space=smpte170m\n", kVideoFrameMatrixFilter},
      {"h264\nyuv420p\nsmpte170m\n", kVideoFramePlainFilter},
      {"mjpeg\nyuvj420p\nbt709\n", kVideoFramePlainFilter},
      {"h264\nyuv420p\nunknown\n", kVideoFramePlainFilter},
      // Plain substring tests on the whole text, wherever the words stand.
      {"xbt470bgx", kVideoFrameMatrixFilter},
      {"smpte170m mjpegfoo", kVideoFrameMatrixFilter},
      // The probe text is lower-cased before the choice; upper case is not matched here.
      {"BT470BG", kVideoFramePlainFilter},
      {"", kVideoFramePlainFilter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_video_frame_filter(c.probe_text), c.filter) << c.probe_text;
  }
}

}  // namespace
}  // namespace pelm::shell
