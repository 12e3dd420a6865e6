/*
 * Chooses whether the web engine should paint on the processor, and puts that choice in the
 * environment. choose_painting() looks at the person's variables first and runs the probe only if
 * none is set; probe_gl_renderer() in turn looks for device files before it loads EGL. An Unknown
 * answer leaves the engine as it is. apply_painting() has to run before the engine's processes
 * start, since they inherit the environment.
 */
#include "platform/gtk/painting.hpp"

#include <EGL/egl.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <cstring>

#include "base/ascii.hpp"

namespace pelm::platform::gtk {
namespace {

// The engine's own painting variables: any of them set means the person chose.
constexpr std::array<std::string_view, 3> kPersonsPaintingVariables = {
    kCpuPaintingVariable, "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE"};

// Kept in lower case, since names are lowered before the search. Matching parts of a name lets
// "kms_swrast" count through "swrast".
constexpr std::array<std::string_view, 5> kSoftwareNames = {"llvmpipe", "softpipe", "swrast",
                                                            "software rasterizer", "lavapipe"};

// EGL_MESA_query_driver: the display's driver name without a context.
using GetDisplayDriverName = const char* (*)(EGLDisplay);

}  // namespace

bool is_software_renderer(std::string_view name) {
  const std::string lower = ascii::to_lower(name);
  for (auto software : kSoftwareNames) {
    if (lower.find(software) != std::string::npos) return true;
  }
  return false;
}

std::optional<PaintingVariable> choose_painting(const env::Environment& environment,
                                                const std::function<GlRenderer()>& probe) {
  for (auto name : kPersonsPaintingVariables) {
    // Presence counts, not the value: even "0" leaves the choice to the person.
    if (environment.get(name)) return std::nullopt;
  }
  if (!probe || probe() != GlRenderer::Software) return std::nullopt;
  return PaintingVariable{std::string(kCpuPaintingVariable), std::string(kCpuPaintingValue)};
}

bool has_gpu_device(const std::filesystem::path& devices) {
  std::error_code error;
  // The error_code forms do not throw: a folder that is missing or cannot be read counts as
  // holding no device.
  if (std::filesystem::exists(devices / "nvidia0", error)) return true;
  for (std::filesystem::directory_iterator it(devices / "dri", error), end; !error && it != end;
       it.increment(error)) {
    // A card0 node alone is not enough; only a render node such as renderD128 counts here.
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

GlRenderer probe_gl_renderer() {
  if (!has_gpu_device("/dev")) return GlRenderer::Software;
  void* library = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return GlRenderer::Unknown;
  auto symbol = [library](const char* name) { return ::dlsym(library, name); };
  // decltype takes just the function's type from the header, so the call goes through the loaded
  // library and needs no linked EGL symbol.
  auto get_display = reinterpret_cast<decltype(&eglGetDisplay)>(symbol("eglGetDisplay"));
  auto initialize = reinterpret_cast<decltype(&eglInitialize)>(symbol("eglInitialize"));
  auto terminate = reinterpret_cast<decltype(&eglTerminate)>(symbol("eglTerminate"));
  auto query = reinterpret_cast<decltype(&eglQueryString)>(symbol("eglQueryString"));
  auto get_proc = reinterpret_cast<decltype(&eglGetProcAddress)>(symbol("eglGetProcAddress"));
  // Stays Unknown unless a driver name, or a vendor string without "Mesa" in it, settles the
  // question.
  GlRenderer answer = GlRenderer::Unknown;
  if (get_display && initialize && terminate && query && get_proc) {
    EGLDisplay display = get_display(EGL_DEFAULT_DISPLAY);
    EGLint major = 0;
    EGLint minor = 0;
    if (display != EGL_NO_DISPLAY && initialize(display, &major, &minor) == EGL_TRUE) {
      const char* extensions = query(display, EGL_EXTENSIONS);
      // eglGetProcAddress may return a non-null pointer even for a function the display does not
      // support, so the extension string is checked as well.
      auto driver_name =
          reinterpret_cast<GetDisplayDriverName>(get_proc("eglGetDisplayDriverName"));
      if (extensions != nullptr && std::strstr(extensions, "EGL_MESA_query_driver") != nullptr &&
          driver_name != nullptr) {
        const char* driver = driver_name(display);
        if (driver != nullptr) {
          answer = is_software_renderer(driver) ? GlRenderer::Software : GlRenderer::Hardware;
        }
      } else if (const char* vendor = query(display, EGL_VENDOR); vendor != nullptr) {
        // Not Mesa (whose drivers all say the extension): a vendor's own driver, on its GPU.
        answer = std::strstr(vendor, "Mesa") == nullptr ? GlRenderer::Hardware : answer;
      }
      // Paired with the successful initialize above, and called before dlclose because its code
      // lives in that library.
      terminate(display);
    }
  }
  ::dlclose(library);
  return answer;
}

void apply_painting(const std::optional<PaintingVariable>& choice) {
  // The final 0 means no overwriting: a value already in the environment stays.
  if (choice) ::setenv(choice->name.c_str(), choice->value.c_str(), 0);
}

}  // namespace pelm::platform::gtk
