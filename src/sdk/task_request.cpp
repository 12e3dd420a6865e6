/*
 * Turns one operation of a model's contract, with a prompt, media and parameters, into a JSON
 * request body. build_task_request copies a template from the operation's examples and lays the
 * model and the parameters over it; place_prompt then reads the members the body now has to decide
 * where prompt and media go. A parameter can therefore change the shape, so the prompt must come
 * after the parameters. Choosing an operation and reading its media limits touch no body, and no
 * state is kept between calls.
 */
#include "sdk/task_request.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "sdk/json_path.hpp"
#include "sdk/text_rules.hpp"

namespace pelm::sdk {
namespace {

using json::Value;

bool has_output_type(const PelmOperation& operation, std::string_view kind) {
  return std::ranges::any_of(operation.output_types, [&](const std::string& type) {
    return ascii::equals_ignoring_case(type, kind);
  });
}

bool text_equals(const Value* value, std::string_view text) {
  const std::string* s = value ? detail::as_text(*value) : nullptr;
  return s != nullptr && *s == text;
}

bool has_member(const Value& value, std::string_view name) {
  return detail::member(value, name) != nullptr;
}

// The template of the body: the first object example, or its "body" member.
Value body_template(const PelmOperation& operation) {
  for (const Value& example : operation.request_examples) {
    if (!example.is_object()) continue;
    const Value* body = detail::member(example, "body");
    Value chosen = body ? *body : example;
    // The first object example settles the result even when its "body" is no object: for
    // {"body":"nope","x":1} the template is empty, and neither "x" nor a later example is used.
    return chosen.is_object() ? std::move(chosen) : Value::object();
  }
  return Value::object();
}

// Writes the parameters that ui_schema's "parameters" list binds to a path; answers their names.
std::set<std::string> apply_bound_parameters(Value& body, const PelmOperation& operation,
                                             const Value& parameters) {
  std::set<std::string> bound;
  const Value* list = detail::member(operation.ui_schema, "parameters");
  if (list == nullptr || !list->is_array()) return bound;
  for (const Value& item : *list) {
    const Value* name_value = detail::member(item, "name");
    const Value* binding_value = detail::member(item, "binding");
    // "path" counts only when "binding" is missing. A binding of 5 is present but no text, so the
    // item is skipped and its parameter is left to apply_other_parameters.
    if (binding_value == nullptr) binding_value = detail::member(item, "path");
    const std::string* name = name_value ? detail::as_text(*name_value) : nullptr;
    const std::string* binding = binding_value ? detail::as_text(*binding_value) : nullptr;
    if (name == nullptr || binding == nullptr || name->empty() || binding->empty()) continue;
    const Value* parameter = detail::member(parameters, *name);
    if (parameter == nullptr) continue;
    set_json_path(body, *binding, *parameter);
    bound.insert(*name);
  }
  return bound;
}

// Runs after the model is set, so a parameter named "model" replaces the model id, and a plain
// name overwrites the template's member of that name.
void apply_other_parameters(Value& body, const Value& parameters,
                            const std::set<std::string>& bound) {
  if (!parameters.is_object()) return;
  for (const auto& [name, value] : parameters.items()) {
    if (bound.contains(name)) continue;
    // In an empty body the name a.b[1] with the value true becomes {"a":{"b":[null,true]}}, not a
    // member with a dot in its name.
    if (name.find_first_of(".[") != std::string::npos) {
      set_json_path(body, name, value);
    } else {
      body[name] = value;
    }
  }
}

Value user_message() {
  return Value{{"role", "user"}, {"content", ""}};
}

// The last element whose "role" is "user"; one is appended when there is none.
Value& last_user_element(Value& list) {
  // Searching from the back leaves the earlier turns of an example conversation as they are.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (text_equals(detail::member(*it, "role"), "user")) return *it;
  }
  list.push_back(user_message());
  return list.back();
}

// The prompt alone without media; else a text part of `text_type` and one chat part per medium.
Value chat_content(std::string_view prompt, const std::vector<PelmMediaInput>& media,
                   std::string_view text_type) {
  if (media.empty()) return Value(std::string(prompt));
  Value parts = Value::array();
  parts.push_back(Value{{"type", std::string(text_type)}, {"text", std::string(prompt)}});
  for (const PelmMediaInput& input : media)
    parts.push_back(chat_media_part(input));
  return parts;
}

Value gemini_parts(std::string_view prompt, const std::vector<PelmMediaInput>& media) {
  Value parts = Value::array();
  parts.push_back(Value{{"text", std::string(prompt)}});
  for (const PelmMediaInput& input : media)
    parts.push_back(gemini_file_part(input));
  return parts;
}

Value user_contents_element(Value parts) {
  return Value{{"role", "user"}, {"parts", std::move(parts)}};
}

void set_member_if_object(Value& target, std::string_view name, Value value) {
  if (target.is_object()) target[std::string(name)] = std::move(value);
}

bool is_array_member(const Value& body, std::string_view name) {
  const Value* found = detail::member(body, name);
  return found != nullptr && found->is_array();
}

// Tries the shapes in a fixed order and returns after the first that fits, so a body with both
// "messages" and "contents" gets the prompt in "messages" alone.
void place_prompt(Value& body, std::string_view prompt, const std::vector<PelmMediaInput>& media,
                  bool gemini_family) {
  if (is_array_member(body, "messages")) {
    Value& target = last_user_element(body["messages"]);
    set_member_if_object(target, "content", chat_content(prompt, media, "text"));
    return;
  }
  if (is_array_member(body, "contents")) {
    Value& contents = body["contents"];
    Value* target = nullptr;
    for (auto it = contents.rbegin(); it != contents.rend() && target == nullptr; ++it) {
      const Value* role = detail::member(*it, "role");
      // An element without a "role" counts as the user's here, while last_user_element accepts an
      // explicit "user" alone.
      if (role == nullptr || text_equals(role, "user")) target = &*it;
    }
    if (target == nullptr) {
      contents.push_back(user_contents_element(Value::array()));
      target = &contents.back();
    }
    set_member_if_object(*target, "parts", gemini_parts(prompt, media));
    return;
  }
  if (is_array_member(body, "instances")) {
    Value& instances = body["instances"];
    // The list is replaced as a whole: ["x","y"] becomes one empty object, so "y" goes too.
    if (instances.empty() || !instances.front().is_object()) {
      instances = Value::array();
      instances.push_back(Value::object());
    }
    Value& first = instances.front();
    first["prompt"] = std::string(prompt);
    media_input_fields(first, media);
    return;
  }
  // One item with a "role" makes the list a conversation. A list such as ["a"] stays as it is, and
  // outside the gemini family the prompt lands in "prompt".
  if (is_array_member(body, "input") && std::ranges::any_of(body["input"], [](const Value& item) {
        return has_member(item, "role");
      })) {
    Value& target = last_user_element(body["input"]);
    set_member_if_object(target, "content", chat_content(prompt, media, "input_text"));
    return;
  }
  if (gemini_family) {
    Value contents = Value::array();
    contents.push_back(user_contents_element(gemini_parts(prompt, media)));
    body["contents"] = std::move(contents);
    return;
  }
  const Value* input = detail::member(body, "input");
  // Only a text "input" is overwritten. With {"input":{"voice":"x"}} the object stays and the
  // prompt goes beside it as "prompt".
  body[input != nullptr && input->is_string() ? "input" : "prompt"] = std::string(prompt);
  media_input_fields(body, media);
}

}  // namespace

// The reference answered points into `contract`, which must outlive it. A name that matches
// nothing fails at once and does not fall back on a default.
SdkResult<OperationRef> find_operation(const PelmModelContract& contract,
                                       std::optional<std::string_view> name) {
  const auto& operations = contract.operations;
  if (name) {
    for (const PelmOperation& operation : operations) {
      if (operation.operation == *name) return std::cref(operation);
    }
    return sdk_fail(
        SdkError::response(Error::with_detail(kOperationNotAvailable, *name).message()));
  }
  for (const PelmOperation& operation : operations) {
    if (operation.is_default) return std::cref(operation);
  }
  if (!operations.empty()) return std::cref(operations.front());
  return sdk_fail(
      SdkError::response(Error::with_detail(kOperationNotAvailable, "<default>").message()));
}

SdkResult<OperationRef> select_operation(const PelmModelContract& contract, std::string_view kind,
                                         std::optional<std::string_view> name) {
  // A name wins over the kind, which is then not checked: an image operation is answered for
  // "video" when asked for by name.
  if (name) return find_operation(contract, name);
  for (const PelmOperation& operation : contract.operations) {
    if (operation.is_default && has_output_type(operation, kind)) return std::cref(operation);
  }
  for (const PelmOperation& operation : contract.operations) {
    if (has_output_type(operation, kind)) return std::cref(operation);
  }
  // This ignores the kind, so it fails only for a contract without operations; the error below
  // then names the kind instead of "<default>".
  auto fallback = find_operation(contract, std::nullopt);
  if (fallback) return fallback;
  return sdk_fail(
      SdkError::response(Error::with_detail(kOperationKindUnavailable, kind).message()));
}

namespace {

// Compares exactly, so callers lower-case the kind first. The pointer reaches into the caller's
// struct so that a limit can be raised in place.
std::uint64_t* limit_of(MediaLimits& limits, std::string_view kind) {
  if (kind == "image") return &limits.image;
  if (kind == "audio") return &limits.audio;
  if (kind == "video") return &limits.video;
  return nullptr;
}

// Raises the limits by every "maxItems" of the schema, by the kinds its member name contains.
void scan_schema_max_items(const Value& schema, const std::string& name, MediaLimits& limits) {
  // Array elements have no name of their own and keep the array's. An object's members are scanned
  // under their own names, so "maxItems" counts for the member directly around it.
  if (schema.is_array()) {
    for (const Value& item : schema)
      scan_schema_max_items(item, name, limits);
    return;
  }
  if (!schema.is_object()) return;
  const Value* max_items = detail::member(schema, "maxItems");
  if (const auto count = max_items ? detail::as_u64(*max_items) : std::nullopt) {
    const std::string lower = utf8::to_lower(name);
    for (const std::string_view kind : {"image", "audio", "video"}) {
      // One name can hold several kinds: "maxItems" 5 under "video_image_list" raises both image
      // and video to at least 5.
      if (lower.find(kind) != std::string::npos) {
        std::uint64_t& limit = *limit_of(limits, kind);
        limit = std::max(limit, *count);
      }
    }
  }
  for (const auto& [member_name, value] : schema.items())
    scan_schema_max_items(value, member_name, limits);
}

}  // namespace

MediaLimits media_inputs_spec(const PelmOperation& operation) {
  MediaLimits limits;
  const Value* inputs = detail::member(operation.ui_schema, "media_inputs");
  if (inputs != nullptr && inputs->is_array()) {
    for (const Value& item : *inputs) {
      const Value* kind_value = detail::member(item, "kind");
      const std::string* kind = kind_value ? detail::as_text(*kind_value) : nullptr;
      const Value* max_value = detail::member(item, "max_items");
      const auto max_items = max_value ? detail::as_u64(*max_value) : std::nullopt;
      std::uint64_t* limit = limit_of(limits, kind ? utf8::to_lower(*kind) : std::string());
      if (limit != nullptr && max_items) *limit = std::max(*limit, *max_items);
    }
  }
  scan_schema_max_items(operation.request_schema, std::string(), limits);
  for (const std::string& type : operation.input_types) {
    std::uint64_t* limit = limit_of(limits, utf8::to_lower(type));
    // Has to follow both scans, because it fills only a limit that is still 0; an explicit
    // "max_items" of 0 for a named input type also ends as 1.
    if (limit != nullptr && *limit == 0) *limit = 1;
  }
  return limits;
}

SdkResult<json::Value> build_task_request(const PelmOperation& operation, std::string_view model_id,
                                          std::string_view prompt,
                                          const std::vector<PelmMediaInput>& media,
                                          const json::Value& parameters) {
  if (utf8::is_blank(prompt)) {
    return sdk_fail(SdkError::invalid_configuration(std::string(kPromptRequired)));
  }
  Value body = body_template(operation);
  body["model"] = std::string(model_id);
  const std::set<std::string> bound = apply_bound_parameters(body, operation, parameters);
  apply_other_parameters(body, parameters, bound);

  // Read from the argument, so a "model" parameter does not change the family.
  const bool gemini_family = utf8::to_lower(model_id).find("gemini") != std::string::npos;
  // Swaps "instances" for an empty user element so that place_prompt takes its "contents" branch;
  // other members, such as "parameters", stay. Without the erase both members would be sent.
  if (gemini_family && has_output_type(operation, "image") && has_member(body, "instances") &&
      !has_member(body, "contents")) {
    body.erase("instances");
    Value contents = Value::array();
    contents.push_back(user_contents_element(Value::array()));
    body["contents"] = std::move(contents);
  }
  place_prompt(body, prompt, media, gemini_family);
  // Comes last to tidy elements that place_prompt did not fill, such as a system element whose
  // "parts" is still plain text.
  normalize_contents_parts(body);
  return body;
}

// Media of a kind other than these three are left out here, whereas chat_media_part sends them as
// video.
void media_input_fields(json::Value& object, const std::vector<PelmMediaInput>& media) {
  for (const std::string_view kind : {"image", "video", "audio"}) {
    Value urls = Value::array();
    for (const PelmMediaInput& input : media) {
      if (ascii::equals_ignoring_case(input.kind, kind)) urls.push_back(input.url);
    }
    if (urls.empty()) continue;
    if (kind == "image" && urls.size() >= 2) {
      // Writing "images" here makes the list test below succeed, so two images u1 and u2 fill
      // "images" with both and "extra_images" with u2, and no "image_url" is set.
      for (const char* name : {"images", "image_urls", "Ingredients_images", "ingredients_images"})
        object[name] = urls;
      object["first_image_url"] = urls.front();
    }
    const std::string list_name = std::string(kind) + "s";
    if (has_member(object, list_name)) {
      object[list_name] = urls;
    } else {
      object[std::string(kind) + "_url"] = urls.front();
    }
    const std::string extra_name = "extra_" + list_name;
    if (urls.size() >= 2) {
      urls.erase(urls.begin());
      object[extra_name] = std::move(urls);
    } else if (has_member(object, extra_name)) {
      // Empties the template's extras, so that example URLs are not sent beside the single medium.
      object[extra_name] = Value::array();
    }
  }
}

json::Value gemini_file_part(const PelmMediaInput& input) {
  std::string mime = input.mime_type ? *input.mime_type : input.kind + "/*";
  return Value{{"fileData", Value{{"fileUri", input.url}, {"mimeType", std::move(mime)}}}};
}

json::Value chat_media_part(const PelmMediaInput& input) {
  const std::string kind = ascii::to_lower(input.kind);
  // The value serves as the "type" and as the name of the member that holds the URL, so the two
  // agree; a kind such as "clip" ends as "video_url".
  const char* type = kind == "image" ? "image_url" : kind == "audio" ? "audio_url" : "video_url";
  return Value{{"type", type}, {type, Value{{"url", input.url}}}};
}

void normalize_contents_parts(json::Value& body) {
  if (!is_array_member(body, "contents")) return;
  for (Value& element : body["contents"]) {
    if (!element.is_object()) continue;
    const auto parts = element.find("parts");
    if (parts == element.end()) continue;
    if (parts->is_string()) {
      Value list = Value::array();
      // The text is copied into the new list before the assignment below overwrites it.
      list.push_back(Value{{"text", *parts}});
      *parts = std::move(list);
    } else if (!parts->is_array()) {
      *parts = Value::array();
    }
  }
}

}  // namespace pelm::sdk
