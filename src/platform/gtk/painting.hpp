#pragma once
// How the web engine paints: on the GPU where there is one, on the processor where the only GL
// is a software rasteriser (no GPU, Xvfb, most virtual machines), whose painting thread has
// crashed pages now and then. Chosen once at start, before the engine starts, and handed to the
// engine's processes through the environment; a painting variable the person set wins.
//
// No GL or GTK header is included here. Thread safety: choose_painting is pure;
// probe_gl_renderer and apply_painting belong to the start-up, before other threads run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace pelm::platform::gtk {

// The variable that asks the engine to paint on the processor, and its value.
inline constexpr std::string_view kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
inline constexpr std::string_view kCpuPaintingValue = "1";

// What the GL of the display is, as a probe found it.
enum class GlRenderer { Unknown, Hardware, Software };

// Whether a GL driver or renderer name is one of a software rasteriser ("llvmpipe", "softpipe",
// "swrast", "Software Rasterizer", ...).
bool is_software_renderer(std::string_view name);

// The variable to set (name, value), or none to leave the engine as it is: none when the person
// set one of the engine's painting variables, else CPU painting when the probe answers
// Software. The probe runs only when the environment leaves the choice to the program.
struct PaintingVariable {
  std::string name;
  std::string value;
  friend bool operator==(const PaintingVariable&, const PaintingVariable&) = default;
};
std::optional<PaintingVariable> choose_painting(const env::Environment& environment,
                                                const std::function<GlRenderer()>& probe);

// Whether the machine has a GPU device under `devices` (a render node "dri/renderD*", or
// "nvidia0"): without one the only GL is software.
bool has_gpu_device(const std::filesystem::path& devices);

// Software without a GPU device under /dev (a look at a folder); otherwise asks EGL for the
// display's driver: no context is made, and EGL is loaded only for the question (a missing
// library or display answers Unknown). Loading a driver takes a few hundred milliseconds, so the
// question is asked only where a GPU device may answer it.
GlRenderer probe_gl_renderer();

// Sets the chosen variable in the process environment (before any other thread runs).
void apply_painting(const std::optional<PaintingVariable>& choice);

}  // namespace pelm::platform::gtk
