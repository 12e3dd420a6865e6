#pragma once
// The declarative half of record decoding: the member table a record declares and the texts
// of an enumeration, without the codec that reads and writes them (json/decode.hpp). A record
// header includes this alone, so that its readers do not compile the codec.

#include <cstdint>
#include <string_view>
#include <tuple>

namespace pelm::json {

// How a member is read when it is missing or null.
enum class Read : std::uint8_t {
  Required,      // missing fails; null fails unless the member is a JSON value
  Optional,      // std::optional: missing or null is absent; an array form must still hold it
  OptionalTail,  // as Optional, and an array form may end before it
  Default,       // missing keeps the struct's initial value; null only where the type takes it
};

// How a member is written.
enum class Write : std::uint8_t {
  Always,          // written; an absent optional is written as null
  OmitWhenAbsent,  // an absent optional is left out
  OmitWhenEmpty,   // an empty list or map is left out
  Never,           // read-only member
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Read read;
  Write write;
  std::string_view alias;  // a second accepted name, or empty
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Read read = Read::Required,
                            Write write = Write::Always, std::string_view alias = {}) {
  return Field<R, M>{name, member, read, write, alias};
}

// An enumeration written as texts: specialise EnumTexts<E> with
//   static constexpr std::array<std::pair<E, std::string_view>, N> kTexts;
template <class E>
struct EnumTexts;

}  // namespace pelm::json
