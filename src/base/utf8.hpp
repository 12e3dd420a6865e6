#pragma once
// UTF-8 text helpers: validation, lossy decoding, counting and cutting by code points, white
// space by the Unicode White_Space property, and full Unicode lower-casing.
//
// Functions whose parameter is named `valid` expect valid UTF-8 (check with is_valid or make it
// valid with decode_lossy first); given anything else they still stay inside the input, but the
// counts and cuts are by lead bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelm::utf8 {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid(std::string_view bytes);

// Length of the well-formed sequence that starts at `bytes[at]`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view bytes, std::size_t at);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (the longest prefix of a well-formed sequence, or a single byte when there is none),
// which is what the Unicode standard recommends and the WHATWG decoder does.
std::string decode_lossy(std::string_view bytes);

// Number of code points of `valid`.
std::size_t count_code_points(std::string_view valid);

// The code points of `bytes`, in order; an ill-formed sequence gives one U+FFFD, as
// decode_lossy does.
std::u32string code_points(std::string_view bytes);

// The first `n` code points of `valid` (all of it when it has fewer).
std::string_view cut_code_points(std::string_view valid, std::size_t n);

// The longest prefix of `valid` of at most `max_bytes` bytes that ends on a code point
// boundary.
std::string_view cut_bytes_on_boundary(std::string_view valid, std::size_t max_bytes);

// The Unicode White_Space property (U+0085, U+00A0, U+2028, U+3000... are white space; U+200B
// ZERO WIDTH SPACE and U+FEFF are not).
bool is_white_space(char32_t code_point);

// `text` without the leading and/or trailing white space code points. Ill-formed bytes are
// never white space, so they stop the trim.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when `text` is empty or only white space.
bool is_blank(std::string_view text);

// Full Unicode lower-casing with the root locale (context-sensitive final sigma, one-to-many
// mappings such as U+0130 -> "i" U+0307). Ill-formed input is decoded lossily first.
std::string to_lower(std::string_view text);

}  // namespace pelm::utf8
