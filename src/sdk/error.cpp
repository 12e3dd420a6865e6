/*
 * Turns an SdkError into its two texts, both chosen by kind_. display() gives the sentence for
 * callers and leaves out the Http code; debug() starts with the kind's name and quotes the stored
 * strings, that code included. Both only read the error's fields, so neither depends on the other.
 */
#include "sdk/error.hpp"

#include "json/decode.hpp"

namespace pelm::sdk {
namespace {

std::string_view kind_name(SdkError::Kind kind) {
  switch (kind) {
    case SdkError::Kind::InvalidConfiguration: return "InvalidConfiguration";
    case SdkError::Kind::Http: return "Http";
    case SdkError::Kind::Transport: return "Transport";
    case SdkError::Kind::Response: return "Response";
    case SdkError::Kind::Cache: return "Cache";
    case SdkError::Kind::PollTimeout: return "PollTimeout";
  }
  // Every named kind has returned above; only a value outside the enumerators gets here.
  return "PollTimeout";
}

std::string with_prefix(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out.append(text);
  return out;
}

}  // namespace

std::string SdkError::display() const {
  switch (kind_) {
    // No prefix, so the result still equals codes such as kPromptRequired.
    case Kind::InvalidConfiguration: return text_;
    case Kind::Http: {
      std::string out = "PelmAPI HTTP ";
      out.append(std::to_string(status_));
      out.append(": ");
      out.append(text_);
      return out;
    }
    case Kind::Transport: return with_prefix("PelmAPI transport error: ", text_);
    case Kind::Response: return with_prefix("PelmAPI response error: ", text_);
    case Kind::Cache: return with_prefix("PelmAPI cache error: ", text_);
    case Kind::PollTimeout: return "PelmAPI async task timed out";
  }
  return text_;
}

std::string SdkError::debug() const {
  std::string out(kind_name(kind_));
  // poll_timeout() stores an empty text, so this kind ends at its name, without parentheses.
  if (kind_ == Kind::PollTimeout) return out;
  if (kind_ == Kind::Http) {
    out.append(" { status: ");
    out.append(std::to_string(status_));
    out.append(", code: ");
    out.append(json::detail::debug_quote(code_));
    out.append(", message: ");
    out.append(json::detail::debug_quote(text_));
    out.append(" }");
    return out;
  }
  out.push_back('(');
  out.append(json::detail::debug_quote(text_));
  out.push_back(')');
  return out;
}

}  // namespace pelm::sdk
