#include "records/session.hpp"

#include "json/decode.hpp"

namespace pelm::records {
namespace {

// Reads a byte of each block on the heap that writing `value` visits (its containers' nodes,
// its strings' bytes) and returns their sum, so that the reads are kept.
unsigned touch(const Value& value) {
  unsigned sum = 0;
  if (value.is_object()) {
    for (const auto& [name, member] : value.get_ref<const Value::object_t&>())
      sum += static_cast<unsigned char>(name.data()[0]) + touch(member);
  } else if (value.is_array()) {
    for (const Value& item : value.get_ref<const Value::array_t&>())
      sum += touch(item);
  } else if (value.is_string()) {
    sum += static_cast<unsigned char>(value.get_ref<const std::string&>().data()[0]);
  }
  return sum;
}

// Fetches the catalog entries' values into the caches ahead of their writing. Each is a tree
// of its own on the heap, and a session text often follows other work (a file's flush) that
// has evicted them: the writer, one chain of dependent reads per entry, would wait on memory
// for each in turn. Here no read waits on another entry's, so the processor keeps the reads
// of many entries in flight, and the prefetches start each entry's first block earlier still.
void fetch_models(const std::vector<PelmModel>& models) {
  constexpr std::size_t kAhead = 8;
  unsigned sum = 0;
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i + kAhead < models.size()) {
      const PelmModel& later = models[i + kAhead];
      __builtin_prefetch(later.pricing.get_ptr<const Value::object_t*>());
      __builtin_prefetch(later.capabilities.get_ptr<const Value::object_t*>());
    }
    const PelmModel& model = models[i];
    sum += touch(model.pricing) + touch(model.capabilities);
    for (const auto& [name, member] : model.extra)
      sum += static_cast<unsigned char>(name.data()[0]) + touch(member);
  }
  const volatile unsigned kept = sum;
  (void)kept;
}

}  // namespace

std::string_view credential_kind_text(CredentialKind kind) {
  for (const auto& [value, text] : json::EnumTexts<CredentialKind>::kTexts) {
    if (value == kind) return text;
  }
  return "unknown";
}

Value encode_pelm_model_contract(const PelmModelContract& contract) {
  return encode(contract);
}

Value encode_pelm_model_metadata_bundle(const PelmModelMetadataBundle& bundle) {
  return encode(bundle);
}

std::string write_pelm_model_metadata_bundle_json(const PelmModelMetadataBundle& bundle) {
  return write_pelm_model_metadata_bundle_json(bundle, {});
}

std::string write_pelm_model_metadata_bundle_json(const PelmModelMetadataBundle& bundle,
                                                  const ContractTexts& written) {
  const auto text_of = [&](const std::shared_ptr<const PelmModelContract>& contract) {
    const auto found = contract ? written.find(contract.get()) : written.end();
    return found == written.end() ? nullptr : &found->second;
  };
  // Room for the usual sizes (a catalog entry of a few hundred bytes, a contract of one to
  // three kilobytes), generously: a bundle of a megabyte is then never copied as it grows, and
  // room never written costs no memory (its pages are never touched).
  std::size_t room = 512 * bundle.models.size();
  for (const auto& [id, contract] : bundle.contracts) {
    const std::string* text = text_of(contract);
    room += text ? id.size() + text->size() + 8 : 4096;
  }
  std::string out;
  out.reserve(room);
  // The record's members in name order, as json::append_sorted writes them, with the
  // contracts' texts taken from `written` where they are there.
  using Codec = json::detail::Codec<PelmModelMetadataBundle>;
  out.push_back('{');
  bool first = true;
  for (const std::size_t i : Codec::kNameOrder) {
    if (Codec::kNames[i] != "contracts") {
      Codec::kSortedMembers[i](out, bundle, first);
      continue;
    }
    json::append_compact_member_start(out, !first, Codec::kNames[i]);
    first = false;
    out.push_back('{');
    bool first_contract = true;
    for (const auto& [id, contract] : bundle.contracts) {
      json::append_compact_member_start(out, !first_contract, id);
      first_contract = false;
      if (const std::string* text = text_of(contract)) {
        out.append(*text);
      } else {
        json::append_sorted(out, contract);
      }
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string write_pelm_session_state_json(const PelmSessionState& state) {
  // Room for the usual catalog entry, indented, of a few hundred bytes.
  std::string out;
  out.reserve(1024 + 512 * state.models.size());
  fetch_models(state.models);
  json::append_ordered_pretty(out, state);
  return out;
}

Result<PelmModelMetadataBundle> decode_pelm_model_metadata_bundle(const Value& value) {
  return json::decode<PelmModelMetadataBundle>(value);
}

Value encode(const PelmSessionState& record) {
  return json::encode(record);
}
Value encode(const std::vector<PelmModel>& list) {
  return json::encode(list);
}
Value encode(const PelmModelContract& record) {
  return json::encode(record);
}
Value encode(const PelmModelMetadataBundle& record) {
  return json::encode(record);
}

}  // namespace pelm::records
