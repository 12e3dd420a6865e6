#pragma once
// Identifiers: random UUIDs (version 4), prefixed ids such as "project_<uuid>", random hex,
// and an id-source seam so that stores hand out predictable ids in tests.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelm::ids {

// A random UUID, version 4 with the RFC 4122 variant, lower-case and hyphenated:
// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx". Random bytes come from OpenSSL's RAND_bytes.
std::string uuid_v4();

// The same UUID as 32 lower-case hex digits without hyphens (the device-id form).
std::string uuid_v4_hex();

// `prefix` + "_" + uuid_v4().
std::string new_id(std::string_view prefix);

// 32 lower-case hex digits of 16 random bytes (unique names of temporary files and folders).
std::string hex32();

class IdSource {
 public:
  virtual ~IdSource() = default;
  // `prefix` + "_" + a UUID-shaped suffix.
  virtual std::string new_id(std::string_view prefix) = 0;
};

// ids::new_id.
class RandomIdSource final : public IdSource {
 public:
  std::string new_id(std::string_view prefix) override;
};

// Counts up from `first` (1 by default) over all prefixes, in the shape of a version 4 UUID:
// "project_00000000-0000-4000-8000-000000000001", then "..._000000000002"... (the counter
// written as the last 12 hex digits). Safe to share between threads.
class SequentialIdSource final : public IdSource {
 public:
  explicit SequentialIdSource(std::uint64_t first = 1) : next_(first) {}
  std::string new_id(std::string_view prefix) override;

 private:
  std::atomic<std::uint64_t> next_;
};

}  // namespace pelm::ids
