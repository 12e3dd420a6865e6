#include "records/session.hpp"

namespace pelm::records {

std::string_view credential_kind_text(CredentialKind kind) {
  for (const auto& [value, text] : json::EnumTexts<CredentialKind>::kTexts) {
    if (value == kind) return text;
  }
  return "unknown";
}

Value encode_pelm_model_contract(const PelmModelContract& contract) {
  return json::encode(contract);
}

Value encode_pelm_model_metadata_bundle(const PelmModelMetadataBundle& bundle) {
  return json::encode(bundle);
}

std::string write_pelm_model_metadata_bundle_json(const PelmModelMetadataBundle& bundle) {
  // Room for the usual sizes (a catalog entry of a few hundred bytes, a contract of one to
  // three kilobytes), generously: a bundle of a megabyte is then never copied as it grows, and
  // room never written costs no memory (its pages are never touched).
  std::string out;
  out.reserve(512 * bundle.models.size() + 4096 * bundle.contracts.size());
  json::append_sorted(out, bundle);
  return out;
}

std::string write_pelm_session_state_json(const PelmSessionState& state) {
  // Room for the usual catalog entry, indented, of a few hundred bytes.
  std::string out;
  out.reserve(1024 + 512 * state.models.size());
  json::append_ordered_pretty(out, state);
  return out;
}

Result<PelmModelMetadataBundle> decode_pelm_model_metadata_bundle(const Value& value) {
  return json::decode<PelmModelMetadataBundle>(value);
}

}  // namespace pelm::records
