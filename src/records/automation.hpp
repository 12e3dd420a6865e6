#pragma once
// The settings of the auto-generation package.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/record_fields.hpp"
#include "json/value_fwd.hpp"

namespace pelm::records {

using json::Value;

struct AutomationConfiguration {
  std::uint64_t max_concurrent = 3;  // most slot runs at one time
  std::uint64_t max_retries = 2;     // most retries of a slot whose run failed
  std::vector<std::string> capabilities{"text", "multimodal", "image", "video", "tts", "music"};
  bool require_committed = true;  // only slots saved explicitly are run
  bool pause_on_failure = true;   // a failure pauses further automatic runs

  static constexpr std::string_view kJsonName = "AutomationConfiguration";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("maxConcurrent", &AutomationConfiguration::max_concurrent, Read::Default),
        field("maxRetries", &AutomationConfiguration::max_retries, Read::Default),
        field("capabilities", &AutomationConfiguration::capabilities, Read::Default),
        field("requireCommitted", &AutomationConfiguration::require_committed, Read::Default),
        field("pauseOnFailure", &AutomationConfiguration::pause_on_failure, Read::Default),
    };
  }
};

// Decoders: the record or the reader's error text. Value sources give the bare text; text
// sources add " at line L column C". Any record decodes with json::decode<T> or
// json::decode_text<T> (json/decode.hpp); these compile the codec once, here, for the
// other parts of the system.

Result<AutomationConfiguration> decode_automation_configuration(const Value& value);

}  // namespace pelm::records
