/*
 * Runs one upload as a coroutine that stops at its first failure: capability, payload decoding,
 * credential, then the upload itself. The payload is checked before the first suspension, so bad
 * base64 or an empty file ends the call without a credential lookup or a request.
 */
#include "service/media_upload_ops.hpp"

#include <utility>

#include "base/base64.hpp"
#include "sdk/media_upload.hpp"
#include "sdk/requests.hpp"
#include "sdk/session_client.hpp"
#include "service/runtime.hpp"

namespace pelm::service {

boost::asio::awaitable<Result<MediaUploadRecord>> pelm_media_upload(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    MediaUploadRequest request) {
  if (auto denied = capability_denial(*runtime, client_id, Capability::PelmSdkUse))
    co_return *denied;
  auto decoded = base64::decode(request.data_base64);
  if (!decoded) co_return fail(std::string(kMediaUploadBase64Invalid));
  if (decoded->empty()) co_return fail(std::string(kMediaUploadEmpty));
  std::string().swap(request.data_base64);  // the text is not needed beside its bytes
  // Shared ownership lets the upload hold the bytes without a second copy, while this frame's own
  // reference keeps them readable for the size taken after the upload.
  const auto bytes = std::make_shared<const std::string>(std::move(*decoded));

  auto signed_in = co_await sdk::signed_in_client(*runtime->session, &runtime->blocking);
  if (!signed_in) co_return fail_from(signed_in);
  sdk::SdkClient& client = signed_in->client;
  client.clock = runtime->clock;
  auto url =
      co_await sdk::upload_media(client, bytes, request.file_name, request.mime_type, request.kind);
  if (!url) co_return fail(sdk::shown_error(client, url.error()));

  MediaUploadRecord record;
  record.public_url = std::move(*url);
  // The request's texts may be moved from only now, because the upload above was given them.
  record.file_name = std::move(request.file_name);
  record.mime_type = std::move(request.mime_type);
  record.kind = std::move(request.kind);
  record.byte_length = bytes->size();
  co_return record;
}

}  // namespace pelm::service
