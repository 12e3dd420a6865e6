#pragma once
// An environment snapshot: code reads variables through it, so tests inject their own.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelm::env {

class Environment {
 public:
  using Variables = std::map<std::string, std::string, std::less<>>;

  // The given variables (tests).
  explicit Environment(Variables variables);

  // A copy of the process environment, read from `environ` once, now. Where a name appears
  // twice the first one counts, as for getenv.
  static Environment from_process();

  // The value of `name`; none when it is unset or its value is not valid UTF-8.
  std::optional<std::string> get(std::string_view name) const;

  // Every variable, by name.
  const Variables& variables() const { return variables_; }

 private:
  Variables variables_;
};

// Removes the variables `names` from the process environment, so that no program started
// from here on (helpers started by libraries included) inherits them; their values are wiped
// where they lie as well. For secrets, once the configuration has its snapshot. Call it before
// any other thread runs: the environment is not safe to change while another thread reads it.
void remove_from_process(std::span<const std::string_view> names);

}  // namespace pelm::env
