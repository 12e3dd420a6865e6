#pragma once
// Whether a JSON text is exactly what the compact writer makes of the value it holds.
//
// Thread safety: a plain function.

#include <string_view>

namespace pelm::json {

// Whether `text` is exactly write(parse(text)): compact, every object's members in name order
// each once, numbers and strings in the writer's forms. Reads the text once and builds
// nothing: for a text that is handed on in place of the value it holds.
bool is_written_form(std::string_view text);

}  // namespace pelm::json
