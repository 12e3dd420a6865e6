#pragma once
// Assets of the content-addressed store: one asset, a query and a page of a listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/record_fields.hpp"
#include "json/value_fwd.hpp"

namespace pelm::records {

using json::Value;

// One asset of the content-addressed store.
struct AssetRecord {
  std::string id;
  std::optional<std::string> project_id;  // absent for a global asset
  std::string name;
  std::string kind;
  std::string hash;
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> duration_ms;
  std::string relative_path;
  std::string created_at;

  static constexpr std::string_view kJsonName = "AssetRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &AssetRecord::id),
        field("projectId", &AssetRecord::project_id, Read::Optional, Write::OmitWhenAbsent),
        field("name", &AssetRecord::name),
        field("kind", &AssetRecord::kind),
        field("hash", &AssetRecord::hash),
        field("mime", &AssetRecord::mime),
        field("size", &AssetRecord::size),
        field("width", &AssetRecord::width, Read::Optional, Write::OmitWhenAbsent),
        field("height", &AssetRecord::height, Read::Optional, Write::OmitWhenAbsent),
        field("durationMs", &AssetRecord::duration_ms, Read::Optional, Write::OmitWhenAbsent),
        field("relativePath", &AssetRecord::relative_path),
        field("createdAt", &AssetRecord::created_at),
    };
  }
};

// The payload of assets.query; every member may be absent.
struct AssetQuery {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> query;  // a name filter
  std::optional<std::string> kind;
  std::optional<std::string> project_id;
  std::optional<std::string> scope;  // "project" or "global"; anything else selects none

  static constexpr std::string_view kJsonName = "AssetQuery";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("offset", &AssetQuery::offset, Read::Optional),
        field("limit", &AssetQuery::limit, Read::Optional),
        field("query", &AssetQuery::query, Read::Optional),
        field("kind", &AssetQuery::kind, Read::Optional),
        field("projectId", &AssetQuery::project_id, Read::Optional),
        field("scope", &AssetQuery::scope, Read::Optional),
    };
  }
};

struct AssetPage {
  std::vector<AssetRecord> items;
  std::uint64_t total = 0;  // rows matching the filters
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  bool has_more = false;  // offset + items.size() < total

  static constexpr std::string_view kJsonName = "AssetPage";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("items", &AssetPage::items),      field("total", &AssetPage::total),
        field("offset", &AssetPage::offset),    field("limit", &AssetPage::limit),
        field("hasMore", &AssetPage::has_more),
    };
  }
};

// Decoders: the record or the reader's error text. Value sources give the bare text; text
// sources add " at line L column C". Any record decodes with json::decode<T> or
// json::decode_text<T> (json/decode.hpp); these compile the codec once, here, for the
// other parts of the system.

Result<AssetQuery> decode_asset_query(const Value& value);

// The JSON values of the records that answers carry, members in name order, under one name
// (the command table's answers), the codec compiled once, here.
Value encode(const AssetRecord& record);
Value encode(const std::vector<AssetRecord>& list);
Value encode(const AssetPage& record);

}  // namespace pelm::records
