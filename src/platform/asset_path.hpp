#pragma once
// Which file paths the local-file asset scheme may hand to the web UI. Shared by the scheme's
// handler and by the desktop commands that answer such paths.
//
// Thread safety: a pure function.

#include <string_view>

namespace pelm::platform {

// True for an absolute path (it starts with "/") none of whose components is "..". Looks at
// the text only; the file system is not touched.
bool is_asset_protocol_path(std::string_view path);

}  // namespace pelm::platform
