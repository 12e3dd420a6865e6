/*
 * Covers the choice of painting, the device check and the name matching without loading EGL. A
 * lambda stands in for the probe and a temporary folder for /dev, so the results do not depend on
 * the GPU or environment of the machine that runs them.
 */
#include "platform/gtk/painting.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_folder.hpp"

namespace pelm::platform::gtk {
namespace {

TEST(Painting, SoftwareGlAsksForCpuPaintingAndTheDisplaysOwnGpuOrThePersonsChoiceIsLeftAlone) {
  const PaintingVariable cpu{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"};
  // The person's cases all have a probe that would answer Software, so getting no variable there
  // shows that the person's setting won.
  const struct {
    const char* what;
    env::Environment::Variables variables;
    GlRenderer probed;
    std::optional<PaintingVariable> chosen;
    bool probes;
  } cases[] = {
      {"software GL", {}, GlRenderer::Software, cpu, true},
      {"a GPU", {}, GlRenderer::Hardware, std::nullopt, true},
      {"no answer from the probe", {}, GlRenderer::Unknown, std::nullopt, true},
      {"the person's CPU painting",
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}},
       GlRenderer::Software,
       std::nullopt,
       false},
      {"the person's compositing off",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       GlRenderer::Software,
       std::nullopt,
       false},
      {"the person's compositing on",
       {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       GlRenderer::Software,
       std::nullopt,
       false},
      {"another variable", {{"DISPLAY", ":99"}}, GlRenderer::Software, cpu, true},
  };
  for (const auto& item : cases) {
    int probes = 0;
    const auto chosen = choose_painting(env::Environment(item.variables), [&] {
      // Counts the runs, because a variable set by the person must keep the slow probe from being
      // asked at all.
      ++probes;
      return item.probed;
    });
    EXPECT_EQ(chosen, item.chosen) << item.what;
    EXPECT_EQ(probes, item.probes ? 1 : 0) << item.what;
  }
}

TEST(Painting, AMachineWithoutARenderNodeOrNvidiaDeviceHasNoGpu) {
  const files::TempFolder devices("pelm-painting");
  const auto& root = devices.path();
  std::filesystem::create_directories(root / "dri");
  // The steps build on each other: card0 stays in place throughout, so the first true answer comes
  // from renderD128 and the second, after that node is removed, from nvidia0 alone.
  EXPECT_FALSE(has_gpu_device(root / "missing"));
  std::ofstream(root / "dri" / "card0").put('\n');
  EXPECT_FALSE(has_gpu_device(root));
  std::ofstream(root / "dri" / "renderD128").put('\n');
  EXPECT_TRUE(has_gpu_device(root));
  std::filesystem::remove(root / "dri" / "renderD128");
  std::ofstream(root / "nvidia0").put('\n');
  EXPECT_TRUE(has_gpu_device(root));
}

TEST(Painting, RendererNamesOfSoftwareRasterisersAreKnown) {
  // Extra text and capitals must not hide a match: the llvmpipe entry is found inside a longer
  // string, "Software Rasterizer" after lowering.
  for (const char* name : {"swrast", "llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe",
                           "Software Rasterizer", "kms_swrast"}) {
    EXPECT_TRUE(is_software_renderer(name)) << name;
  }
  // The empty name contains none of the searched names, so it does not count as software.
  for (const char* name : {"iris", "radeonsi", "nouveau", "i965", "NVIDIA GeForce", ""}) {
    EXPECT_FALSE(is_software_renderer(name)) << name;
  }
}

}  // namespace
}  // namespace pelm::platform::gtk
