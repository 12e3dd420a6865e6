#pragma once
// pelm.media.upload: a file the web UI holds in memory (as base64), uploaded to the remote
// service's storage through a presigned upload (sdk::upload_media), answering its stable public
// URL.
//
// Thread safety: the request and record are plain values; the operation may run on any thread,
// concurrently; its blocking steps (the credential store) run on the runtime's pool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "service/handle.hpp"

namespace pelm::service {

inline constexpr std::string_view kMediaUploadBase64Invalid = "pelm_media_base64_invalid";
inline constexpr std::string_view kMediaUploadEmpty = "pelm_media_empty";

// The payload of pelm.media.upload. Not an aggregate on purpose (g++ 12 miscompiles a braced
// aggregate temporary inside a co_await expression): build it, then await.
struct MediaUploadRequest {
  MediaUploadRequest() = default;
  MediaUploadRequest(std::string file_name, std::string mime_type, std::string kind,
                     std::string data_base64)
      : file_name(std::move(file_name)),
        mime_type(std::move(mime_type)),
        kind(std::move(kind)),
        data_base64(std::move(data_base64)) {}

  std::string file_name{};
  std::string mime_type{};
  std::string kind{};
  std::string data_base64{};
};

// The answer of pelm.media.upload.
struct MediaUploadRecord {
  std::string public_url;
  std::string file_name;
  std::string mime_type;
  std::string kind;
  std::uint64_t byte_length = 0;

  static constexpr std::string_view kJsonName = "MediaUploadRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("publicUrl", &MediaUploadRecord::public_url),
        field("fileName", &MediaUploadRecord::file_name),
        field("mimeType", &MediaUploadRecord::mime_type),
        field("kind", &MediaUploadRecord::kind),
        field("byteLength", &MediaUploadRecord::byte_length),
    };
  }
};

// pelm.media.upload (PelmSdkUse): decodes "dataBase64" as standard padded base64 without white
// space ("pelm_media_base64_invalid"; no bytes: "pelm_media_empty"), then with the session's
// credential ("pelm_not_authenticated") and a client for its base URL uploads the bytes under
// the payload's file name, MIME type and kind, as given. An upload's failure is its display
// text. The answer repeats the payload's texts with the public URL and the byte count.
boost::asio::awaitable<Result<MediaUploadRecord>> pelm_media_upload(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    MediaUploadRequest request);

}  // namespace pelm::service
