/*
 * Instantiates the generic JSON codec for asset records, pages and queries behind plain functions,
 * passing decoding failures back in the Result.
 */
#include "records/assets.hpp"

#include "json/decode.hpp"

namespace pelm::records {

Result<AssetQuery> decode_asset_query(const Value& value) {
  return json::decode<AssetQuery>(value);
}

Value encode(const AssetRecord& record) {
  return json::encode(record);
}
Value encode(const std::vector<AssetRecord>& list) {
  return json::encode(list);
}
Value encode(const AssetPage& record) {
  return json::encode(record);
}

}  // namespace pelm::records
