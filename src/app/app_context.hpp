#pragma once
// What the program is built with before any window exists: the checked built-in configuration,
// the embedded web UI served by path, and the one thread the application context is made on.
//
// Thread safety: free functions without state of their own; the embedded tables are read only.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelm::app {

// The stack of the thread that makes the application context.
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";

struct EmbeddedPage {
  std::string content_type;
  std::string bytes;
};

// The Content-Type of an embedded file, by its name's ending ("text/html; charset=utf-8", ...;
// "application/octet-stream" for an ending not known).
std::string_view embedded_content_type(std::string_view path);

// The embedded file at `path` ("/index.html"; "/" is the index page), decompressed; none when
// there is no such file or its data is damaged.
std::optional<EmbeddedPage> read_embedded_page(std::string_view path);

// Runs `work` on a new thread with a stack of `stack_bytes`, named `name` (at most 15
// characters are kept), and waits for it. Fails "unable to create thread with 8MiB stack" with
// the system's error as its cause when the thread cannot be made.
Result<void> run_on_sized_thread(std::size_t stack_bytes, const std::string& name,
                                 const std::function<void()>& work);

}  // namespace pelm::app
