/*
 * Serves the embedded web files with their content type, and runs work on a thread whose stack
 * size the caller picks. A page goes from path to asset to decompressed bytes, and a failure at
 * either step gives none. The thread reads its work and name from the caller's stack frame, which
 * holds only because the caller joins it before returning.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <array>
#include <cstring>
#include <utility>

#include "shell/embedded_assets.hpp"

namespace pelm::app {

namespace {

struct TypeByEnding {
  std::string_view ending;
  std::string_view type;
};

// Matched with letter case. No ending here is the end of another, so the order is free. Keep the
// 14 equal to the number of rows: a spare row would have an empty ending, which fits every path.
constexpr std::array<TypeByEnding, 14> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
}};

struct ThreadWork {
  const std::function<void()>* work;
  std::string name;  // at most 15 bytes, the kernel's limit
};

// Names itself first, so that the work already runs under the name.
void* run_thread_work(void* data) {
  // Nothing here catches, so an exception that leaves the work ends the program.
  auto* thread_work = static_cast<ThreadWork*>(data);
  (void)pthread_setname_np(pthread_self(), thread_work->name.c_str());
  (*thread_work->work)();
  return nullptr;
}

}  // namespace

std::string_view embedded_content_type(std::string_view path) {
  for (const auto& [ending, type] : kContentTypes) {
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

std::optional<EmbeddedPage> read_embedded_page(std::string_view path) {
  // Replaced before the lookup, so that the content type below is also taken from "/index.html"
  // and not from "/".
  if (path.empty() || path == "/") path = "/index.html";
  const shell::EmbeddedAsset* asset = shell::find_embedded_asset(path);
  if (asset == nullptr) return std::nullopt;
  auto bytes = shell::decompress_asset(*asset);
  if (!bytes) return std::nullopt;
  return EmbeddedPage{std::string(embedded_content_type(path)), std::move(*bytes)};
}

Result<void> run_on_sized_thread(std::size_t stack_bytes, const std::string& name,
                                 const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (const int failed = pthread_attr_init(&attributes); failed != 0) {
    return fail(Error(std::string(kContextThreadFailed), Error(std::strerror(failed))));
  }
  // A refused size is kept in the variable instead of returned at once, so that the attributes are
  // destroyed on both paths.
  int failed = pthread_attr_setstacksize(&attributes, stack_bytes);
  ThreadWork data{&work, name.substr(0, 15)};
  pthread_t thread{};
  if (failed == 0) failed = pthread_create(&thread, &attributes, run_thread_work, &data);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    return fail(Error(std::string(kContextThreadFailed), Error(std::strerror(failed))));
  }
  // Must come before the return: the thread still uses the local data and the caller's function.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace pelm::app
