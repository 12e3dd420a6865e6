#pragma once
// The request body of one model invocation, built from the chosen operation's request
// examples, parameter bindings and media limits, and the choice of that operation.
//
// Thread safety: plain functions on the caller's values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "sdk/catalog.hpp"
#include "sdk/error.hpp"

namespace pelm::sdk {

using OperationRef = std::reference_wrapper<const PelmOperation>;

// With a name: the first operation of that exact name. Without: the first default operation,
// else the first one. Fails with Response "operation_not_available:<name>" ("<default>" when
// no name was given).
SdkResult<OperationRef> find_operation(const PelmModelContract& contract,
                                       std::optional<std::string_view> name);

// With a name: find_operation. Without: the first default operation whose output types hold
// `kind` (ASCII case ignored), else the first operation whose output types hold it, else
// find_operation without a name; failing that, Response "operation_kind_unavailable:<kind>".
SdkResult<OperationRef> select_operation(const PelmModelContract& contract, std::string_view kind,
                                         std::optional<std::string_view> name);

// How many media of each kind an operation takes.
struct MediaLimits {
  std::uint64_t image = 0;
  std::uint64_t audio = 0;
  std::uint64_t video = 0;
  friend bool operator==(const MediaLimits&, const MediaLimits&) = default;
};

// The largest of ui_schema's "media_inputs" limits and the request schema's "maxItems" under
// members whose names contain the kind; a kind that the operation's input types name gets at
// least 1.
MediaLimits media_inputs_spec(const PelmOperation& operation);

// The body for `operation`: its first object example (or that example's "body") as template,
// "model", the parameters (bound ones at their binding paths, names with "." or "[" as paths,
// others as members), then the prompt and the media in the first shape the body has: chat
// "messages", "contents" parts, "instances", role-tagged "input", a new "contents" for the
// gemini family, else "input" or "prompt" with the media in named members. Fails only with
// InvalidConfiguration "prompt_required" for a blank prompt.
SdkResult<json::Value> build_task_request(const PelmOperation& operation, std::string_view model_id,
                                          std::string_view prompt,
                                          const std::vector<PelmMediaInput>& media,
                                          const json::Value& parameters);

// Media in named members of `object`: per kind ("image", "video", "audio") the list member when
// the object has it, else the single "<kind>_url"; "extra_<kind>s" with the rest; two or more
// images also fill "images", "image_urls", "Ingredients_images", "ingredients_images" and
// "first_image_url".
void media_input_fields(json::Value& object, const std::vector<PelmMediaInput>& media);

// {"fileData": {"fileUri": url, "mimeType": the input's MIME type, else "<kind>/*"}}
json::Value gemini_file_part(const PelmMediaInput& input);
// {"type": "image_url", "image_url": {"url": url}}, the same with audio_url, else video_url.
json::Value chat_media_part(const PelmMediaInput& input);

// Every "parts" of the objects in "contents" made a list: a text becomes [{"text": text}],
// anything else that is no array an empty list.
void normalize_contents_parts(json::Value& body);

}  // namespace pelm::sdk
