/*
 * Turns media into public URLs by way of a presigned upload. normalize_media_inputs takes the
 * inputs one after another, gets the bytes through media_source and hands them to upload_media.
 * That asks for an upload target, builds an UploadPlan as a multipart form or as raw bytes, sends
 * it once and settles the public URL. A failure at any step travels up as an SdkError and ends the
 * whole call. The bytes move along in a shared pointer, so building a request does not copy them.
 */
#include "sdk/media_upload.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/http_rules.hpp"
#include "net/url.hpp"
#include "sdk/requests.hpp"
#include "sdk/text_rules.hpp"
#include "sdk/upload.hpp"

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
using json::Value;

// What to send to the upload URL, and how.
struct UploadPlan {
  std::string method;
  // Filled from the headers of the presign answer, with content-type set or completed by the
  // function that makes the plan.
  HeaderMap headers;
  // The pieces are sent in this order and together form one body: a single piece for a raw upload,
  // three for a form.
  std::vector<MediaBytes> body;
};

bool is_optional_white_space(char c) {
  return c == ' ' || c == '\t';
}

// A quoted string of RFC 9110 starting at `at` (which holds '"'); answers the position after
// its closing quote, or none.
std::optional<std::size_t> end_of_quoted_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    // Steps over the character after a backslash together with the loop's own step, so an escaped
    // quote does not close the string. A text that ends right after the backslash gives none.
    if (text[i] == '\\') ++i;
  }
  return std::nullopt;
}

// Answers the starting position itself when no token begins there; callers compare the two to
// notice an empty token.
std::size_t end_of_token(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && net::is_token(text.substr(end, 1)))
    ++end;
  return end;
}

// The text of an answer member for a form part or a header: a JSON text as it is, anything
// else as its compact JSON.
std::string member_text(const Value& value) {
  const std::string* text = detail::as_text(value);
  return text != nullptr ? *text : json::write(value);
}

// Escapes the name but writes the value as it is. The closing line break belongs to the part, so
// that the next boundary starts on a line of its own.
std::string multipart_text_part(std::string_view boundary, std::string_view name,
                                std::string_view value) {
  std::string part = "--";
  part.append(boundary);
  part.append("\r\nContent-Disposition: form-data; name=\"");
  part.append(escape_multipart_name(name));
  part.append("\"\r\n\r\n");
  part.append(value);
  part.append("\r\n");
  return part;
}

// The multipart form of an upload: the text parts (`fields` when it is an object) and the
// head of the file part, the bytes, and the closing boundary.
SdkResult<UploadPlan> multipart_plan(const Value* fields, HeaderMap headers, MediaBytes bytes,
                                     std::string_view file_name, std::string_view content_type,
                                     const std::optional<std::string>& token,
                                     const std::optional<std::string>& key) {
  // The content type goes into the header of the file part without escaping, so it has to be
  // checked before the head is built.
  if (!is_valid_media_type(content_type)) {
    return sdk_fail(SdkError::invalid_configuration(std::string(kMediaMimeInvalid)));
  }
  const std::string boundary = "pelm-form-" + ids::hex32();
  std::string head;
  if (fields != nullptr && fields->is_object()) {
    for (const auto& [name, value] : fields->items())
      head += multipart_text_part(boundary, name, member_text(value));
  }
  // Token and key follow the form fields, and the file comes last, since its bytes are a separate
  // piece after the head.
  if (token) head += multipart_text_part(boundary, "token", *token);
  if (key) head += multipart_text_part(boundary, "key", *key);
  head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          escape_multipart_name(file_name) + "\"\r\nContent-Type: " + std::string(content_type) +
          "\r\n\r\n";

  UploadPlan plan;
  plan.method = "POST";
  // Replaces a content-type given by the presign answer, because the receiver can split the form
  // only with the boundary made here.
  headers.insert_or_assign("content-type", "multipart/form-data; boundary=" + boundary);
  plan.headers = std::move(headers);
  plan.body.push_back(std::make_shared<const std::string>(std::move(head)));
  plan.body.push_back(std::move(bytes));
  // The leading line break ends the file's bytes, which carry none of their own, and the two
  // dashes after the boundary close the form.
  plan.body.push_back(std::make_shared<const std::string>("\r\n--" + boundary + "--\r\n"));
  return plan;
}

SdkResult<UploadPlan> raw_plan(std::string method, HeaderMap headers, MediaBytes bytes,
                               std::string_view content_type) {
  // A content-type among the given headers wins, and content_type is then neither checked nor
  // used.
  if (!headers.contains("content-type")) {
    if (!is_valid_media_type(content_type)) {
      return sdk_fail(SdkError::invalid_configuration(std::string(kMediaMimeInvalid)));
    }
    headers.emplace("content-type", std::string(content_type));
  }
  // The method can come from the presign answer and ends up in the request line, so a text with a
  // space in it, for example, is refused.
  if (!net::is_token(method)) {
    return sdk_fail(SdkError::invalid_configuration(std::string(kUploadMethodInvalid)));
  }
  UploadPlan plan;
  plan.method = std::move(method);
  plan.headers = std::move(headers);
  plan.body.push_back(std::move(bytes));
  return plan;
}

// Joins code and status, so kUploadHttp and 403 give "oss_upload_http:403".
SdkError http_status_error(std::string_view code, int status) {
  std::string text(code);
  text.push_back(':');
  text.append(std::to_string(status));
  return SdkError::response(std::move(text));
}

// Base64 with every white space character removed first.
std::optional<std::string> decode_spaced_base64(std::string_view text) {
  // Wrapped base64 is accepted this way: "aGVs", a line break and "bG8=" become "aGVsbG8=", which
  // decodes to "hello".
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      compact.push_back(c);
    }
  }
  auto decoded = base64::decode(compact);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The bytes of a media input and the media type they came with.
struct MediaSource {
  // Not empty in a successful answer, as inline data, data URLs and downloads each fail with
  // kMediaEmpty instead.
  std::string bytes;
  // None for inline base64, which carries no type; otherwise the first part of a data URL's header
  // or the Content-Type of the download.
  std::optional<std::string> detected_mime;
};

SdkError media_invalid(std::string_view code) {
  return SdkError::invalid_configuration(std::string(code));
}

// Takes the text after "data:". For "image/png;base64,aGk=" the header is "image/png;base64", the
// detected type "image/png" and the bytes "hi". The "base64" mark may stand in any part of the
// header and in any case; without it the data is not decoded.
SdkResult<MediaSource> data_url_source(std::string_view rest) {
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return sdk_fail(media_invalid(kMediaDataUrlInvalid));
  const std::string_view header = rest.substr(0, comma);
  bool marked = false;
  std::optional<std::string> first;
  std::size_t start = 0;
  for (;;) {
    // The last part has no semicolon after it, so find answers npos and min turns that into the
    // end of the header, which also ends the loop.
    const std::size_t end = std::min(header.find(';', start), header.size());
    const std::string_view part = header.substr(start, end - start);
    if (!first) first = std::string(part);
    if (ascii::equals_ignoring_case(part, "base64")) marked = true;
    if (end == header.size()) break;
    start = end + 1;
  }
  if (!marked) return sdk_fail(media_invalid(kMediaDataUrlBase64Required));
  auto bytes = decode_spaced_base64(rest.substr(comma + 1));
  if (!bytes) return sdk_fail(media_invalid(kMediaDataUrlInvalid));
  if (bytes->empty()) return sdk_fail(media_invalid(kMediaEmpty));
  MediaSource source{std::move(*bytes), std::nullopt};
  // A header such as ";base64" has an empty first part, which counts as no type at all.
  if (first && !utf8::is_blank(*first)) source.detected_mime = std::move(*first);
  return source;
}

// One GET of `url` on the client's HTTP client, without the credential and without retry.
asio::awaitable<SdkResult<MediaSource>> download_source(const SdkClient& client, std::string url) {
  net::Request request("GET", std::move(url));
  request.max_body_bytes = kMaxAnswerBytes;
  auto answer = co_await client.http_client.send(std::move(request));
  // Asked before the answer is looked at, so that a cancelled call reports the cancellation and
  // not the transport error it may have caused.
  if (is_cancelled(co_await asio::this_coro::cancellation_state))
    co_return sdk_fail(cancelled_error());
  if (!answer) {
    co_return sdk_fail(
        SdkError::transport(transport_error_text(answer.error(), client.config.credential)));
  }
  if (answer->status() < 200 || answer->status() > 299) {
    co_return sdk_fail(http_status_error(kMediaDownloadHttp, answer->status()));
  }
  std::optional<std::string> detected;
  if (const auto type = answer->header("content-type")) {
    // Keeps the type without its parameters: "image/png; q=1" gives "image/png". Without a
    // semicolon find answers npos, and substr then takes the whole text.
    const std::string_view media_type = utf8::trim(type->substr(0, type->find(';')));
    if (!media_type.empty()) detected = std::string(media_type);
  }
  auto bytes = co_await answer->read_all();
  if (!bytes) co_return sdk_fail(SdkError::response(bytes.error().diagnostic()));
  if (bytes->empty()) co_return sdk_fail(media_invalid(kMediaEmpty));
  co_return MediaSource{std::move(*bytes), std::move(detected)};
}

asio::awaitable<SdkResult<MediaSource>> media_source(const SdkClient& client,
                                                     const PelmMediaInput& input) {
  // Inline data comes before the URL whenever it is present, even as an empty text, which fails
  // with kMediaEmpty and does not fall back to the URL.
  if (input.data_base64) {
    auto bytes = decode_spaced_base64(*input.data_base64);
    if (!bytes) co_return sdk_fail(media_invalid(kMediaBase64Invalid));
    if (bytes->empty()) co_return sdk_fail(media_invalid(kMediaEmpty));
    co_return MediaSource{std::move(*bytes), std::nullopt};
  }
  const std::string_view url = utf8::trim(input.url);
  if (url.starts_with("data:")) co_return data_url_source(url.substr(5));
  // A blob URL has meaning only inside the browser context that created it, so there is nothing to
  // download from here.
  if (url.starts_with("blob:")) co_return sdk_fail(media_invalid(kBlobMediaUnresolved));
  const auto parsed = net::parse_absolute_url(url);
  if (!parsed || !net::is_allowed_endpoint(parsed->scheme(), parsed->encoded_host())) {
    co_return sdk_fail(media_invalid(kMediaSourceNotResolved));
  }
  // The view points into input, so the download gets a string of its own.
  co_return co_await download_source(client, std::string(url));
}

}  // namespace

std::string_view upload_folder(std::string_view kind) {
  // The lowered text is used for comparison alone; the answers are views of string literals and
  // stay valid after it is gone.
  const std::string lower = ascii::to_lower(kind);
  if (lower == "image") return "workspace/images";
  if (lower == "video") return "workspace/videos";
  if (lower == "audio") return "workspace/audio";
  return "workspace/assets";
}

bool is_valid_media_type(std::string_view text) {
  // end_of_quoted_string passes over any character, so what a header value may hold has to be
  // settled for the whole text first.
  if (!net::is_valid_header_value(text)) return false;
  std::size_t at = end_of_token(text, 0);
  if (at == 0 || at >= text.size() || text[at] != '/') return false;
  const std::size_t subtype = at + 1;
  at = end_of_token(text, subtype);
  if (at == subtype) return false;
  // Each round takes one parameter. In "text/plain; charset=utf-8" the subtype ends at 10, the
  // name runs from 12 to the "=" at 19, and the value ends at 25, the end of the text, where the
  // next round answers true.
  for (;;) {
    while (at < text.size() && is_optional_white_space(text[at]))
      ++at;
    if (at == text.size()) return true;
    if (text[at] != ';') return false;
    ++at;
    while (at < text.size() && is_optional_white_space(text[at]))
      ++at;
    // A semicolon with nothing after it is accepted, so "image/png;" is valid.
    if (at == text.size()) return true;
    const std::size_t name = at;
    at = end_of_token(text, name);
    // The "=" must follow the name directly; white space is skipped only around the semicolon.
    if (at == name || at >= text.size() || text[at] != '=') return false;
    ++at;
    if (at < text.size() && text[at] == '"') {
      const auto end = end_of_quoted_string(text, at);
      if (!end) return false;
      at = *end;
    } else {
      const std::size_t value = at;
      at = end_of_token(text, value);
      if (at == value) return false;
    }
  }
}

std::string escape_multipart_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A percent sign stays as it is, so a name that already holds "%22" and one with a quote in
    // that place give the same result.
    switch (c) {
      case '"': out.append("%22"); break;
      case '\r': out.append("%0D"); break;
      case '\n': out.append("%0A"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

asio::awaitable<SdkResult<std::string>> upload_media(const SdkClient& client, MediaBytes bytes,
                                                     std::string file_name,
                                                     std::string content_type, std::string kind) {
  const std::string& credential = client.config.credential;
  // The credential is sent as the value of two headers, so it is checked before they are built and
  // before any request goes out.
  if (!net::is_valid_header_value(credential)) {
    co_return sdk_fail(SdkError::invalid_configuration(std::string(kCredentialHeaderInvalid)));
  }
  HeaderMap presign_headers{{"x-api-key", credential}, {"x-goog-api-key", credential}};
  const std::string folder(upload_folder(kind));
  Value presign_body = Value::object();
  presign_body["filename"] = file_name;
  presign_body["content_type"] = content_type;
  // Read while bytes is still held here, since the pointer is moved into the plan further down; it
  // must not be null.
  presign_body["file_size"] = static_cast<std::uint64_t>(bytes->size());
  presign_body["qiniu_dir"] = folder;
  presign_body["dir"] = folder;
  auto presign = co_await send_request(client, "POST", std::string(kPresignPath),
                                       std::move(presign_headers), std::move(presign_body));
  if (!presign) co_return sdk_fail(std::move(presign.error()));

  const auto upload_url = upload_text_field(*presign, kUploadUrlMembers);
  if (!upload_url) {
    co_return sdk_fail(SdkError::response(std::string(kPresignUploadUrlMissing)));
  }
  const auto public_url = upload_text_field(*presign, kPublicUrlMembers);
  // A plain pointer obtained from the presign answer, so presign has to stay alive and unchanged
  // until the plan is built.
  const Value* fields = unwrap_upload_payload(*presign, kFormFieldsMembers);
  const auto token = upload_text_field(*presign, kUploadTokenMembers);
  const auto key = upload_text_field(*presign, kObjectKeyMembers);
  const auto method = upload_text_field(*presign, kUploadMethodMembers);
  // Fields of another type than an object count as absent, here and in multipart_plan.
  const bool has_fields = fields != nullptr && fields->is_object();
  // A given "put" becomes "PUT". Without a method, form fields or a token mean POST, and neither
  // of them means PUT.
  std::string upload_method =
      method ? ascii::to_upper(*method) : (has_fields || token ? "POST" : "PUT");

  // URL and headers are checked before the plan is made, so a refused target receives none of the
  // bytes.
  auto target = check_upload_url(*upload_url);
  if (!target) co_return sdk_fail(std::move(target.error()));
  auto headers = upload_headers(*presign);
  if (!headers) co_return sdk_fail(std::move(headers.error()));

  // Form fields or a token force the form even when the answer names PUT, and multipart_plan then
  // sends POST; a key alone does not. Just one branch runs, so moving headers and bytes in both is
  // fine.
  auto plan =
      upload_method == "POST" || has_fields || token
          ? multipart_plan(fields, std::move(*headers), std::move(bytes), file_name, content_type,
                           token, key)
          : raw_plan(std::move(upload_method), std::move(*headers), std::move(bytes), content_type);
  if (!plan) co_return sdk_fail(std::move(plan.error()));

  net::Request request(std::move(plan->method), std::string(target->buffer()));
  request.headers = to_net_headers(plan->headers);
  request.body_pieces = std::move(plan->body);
  request.max_body_bytes = kMaxUploadAnswerBytes;
  auto answer = co_await client.http_client.send(std::move(request));
  if (is_cancelled(co_await asio::this_coro::cancellation_state))
    co_return sdk_fail(cancelled_error());
  if (!answer) {
    co_return sdk_fail(SdkError::transport(transport_error_text(answer.error(), credential)));
  }
  if (answer->status() < 200 || answer->status() > 299) {
    co_return sdk_fail(http_status_error(kUploadHttp, answer->status()));
  }

  // A public URL from the presign answer makes the upload's body irrelevant, and it is then not
  // read.
  std::optional<std::string> found = public_url;
  if (!found) {
    auto body = co_await answer->read_all();
    if (!body) co_return sdk_fail(SdkError::response(body.error().diagnostic()));
    // A body that is not JSON is no error of its own; found stays empty and the check below
    // reports it.
    if (auto parsed = json::parse(*body)) {
      found = upload_text_field(*parsed, kUploadAnswerPublicUrlMembers);
    }
  }
  // Applies to both origins of the URL. The comparison with the upload URL catches an answer that
  // names the upload target itself as the public address.
  if (!found || !is_stable_public_url(*found) || *found == *upload_url) {
    co_return sdk_fail(SdkError::response(std::string(kPublicUrlMissingOrUnstable)));
  }
  co_return std::move(*found);
}

asio::awaitable<SdkResult<std::vector<PelmMediaInput>>> normalize_media_inputs(
    const SdkClient& client, std::vector<PelmMediaInput> media) {
  std::vector<PelmMediaInput> out;
  out.reserve(media.size());
  for (PelmMediaInput& input : media) {
    // Needs no request, and the input keeps its other members; the inline data goes because the
    // URL already names the media.
    if (is_stable_public_url(input.url)) {
      input.data_base64.reset();
      out.push_back(std::move(input));
      continue;
    }
    // One input is fetched and uploaded before the next begins, which keeps the order of the
    // results and lets the first failure stop the rest.
    auto source = co_await media_source(client, input);
    if (!source) co_return sdk_fail(std::move(source.error()));
    // The type is settled before the name, because media_file_extension takes it to work out the
    // file name; "media" is the base when the input has none.
    std::string mime = default_media_mime(input, source->detected_mime);
    std::string name = media_file_extension(input.file_name.value_or("media"), mime, input.kind);
    auto bytes = std::make_shared<const std::string>(std::move(source->bytes));
    // Name and type are passed as copies, since the new input below needs them again.
    auto url = co_await upload_media(client, std::move(bytes), name, mime, input.kind);
    if (!url) co_return sdk_fail(std::move(url.error()));

    // Built afresh and not changed in place, so inline data and the old URL cannot slip into the
    // result.
    PelmMediaInput uploaded;
    uploaded.kind = std::move(input.kind);
    uploaded.asset_id = std::move(input.asset_id);
    uploaded.url = std::move(*url);
    uploaded.mime_type = std::move(mime);
    uploaded.file_name = std::move(name);
    out.push_back(std::move(uploaded));
  }
  co_return out;
}

}  // namespace pelm::sdk
