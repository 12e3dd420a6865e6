#include "records/assets.hpp"

namespace pelm::records {

Result<AssetQuery> decode_asset_query(const Value& value) {
  return json::decode<AssetQuery>(value);
}

}  // namespace pelm::records
