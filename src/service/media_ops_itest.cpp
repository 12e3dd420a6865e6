// Media references and remote downloads against a real runtime (database, asset tree) and the
// loopback fake server.

#include "service/media_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets/importer.hpp"
#include "assets/test_fixtures.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/run_task.hpp"
#include "fakes/stall_watch.hpp"
#include "service/asset_operations.hpp"
#include "service/asset_store.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/assets.hpp"
#include "store/projects.hpp"

namespace pelm::service {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::Framing;
using fakes::Piece;
using fakes::Reply;
using json::Value;
using records::AssetRecord;
using records::PelmMediaInput;

template <class T>
T run(asio::awaitable<T> task) {
  auto out = fakes::run_task(std::move(task));
  return out ? std::move(*out) : T{};
}

void run(asio::awaitable<void> task) {
  fakes::run_task(std::move(task));
}

Reply body_reply(std::string body, std::optional<std::string> content_type) {
  Reply reply;
  reply.pieces.push_back(Piece{std::move(body)});
  if (content_type) reply.headers.emplace_back("Content-Type", *content_type);
  return reply;
}

class MediaOpsTest : public testing::RuntimeFixture {
 protected:
  assets::RemoteDownloadHooks hooks(std::uint64_t max_bytes = assets::kMaxRemoteDownloadBytes) {
    assets::RemoteDownloadHooks h;
    h.resolve_proxy = [this] { return proxy_; };
    h.standard_error = [this](std::string_view line) { stderr_lines_.emplace_back(line); };
    h.generation_log = [this](std::string_view line) { log_lines_.emplace_back(line); };
    h.max_bytes = max_bytes;
    return h;
  }

  Result<AssetRecord> download(const std::string& url, std::optional<std::string> name = {},
                               std::optional<std::string> mime = {},
                               std::optional<std::string> project = {},
                               std::uint64_t max_bytes = assets::kMaxRemoteDownloadBytes) {
    AssetsImportRemoteRequest request(url);
    request.name = std::move(name);
    request.mime = std::move(mime);
    request.project_id = std::move(project);
    return run(download_remote_asset(runtime_, client_, std::move(request), hooks(max_bytes)));
  }

  void localize(Value& value, const std::string& kind = "image",
                std::optional<std::string> request_id = std::string("r1"),
                const std::string& client = {}) {
    run(localize_remote_media(runtime_, client.empty() ? client_ : client, kind, "vendor/model-x",
                              std::move(request_id), value, hooks()));
  }

  std::string stored_bytes(const AssetRecord& asset, std::size_t limit = 1 << 24) const {
    auto path = assets::resolve_stored_asset_path(*runtime_->asset_importer, asset.relative_path);
    EXPECT_TRUE(path);
    auto bytes = files::read_file(*path, limit);
    return bytes ? *bytes : "<unreadable>";
  }

  AssetRecord asset(const std::string& id) const {
    auto found = store::get_asset(runtime_->store, id);
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : AssetRecord{};
  }

  std::int64_t asset_count() const { return count("SELECT count(*) FROM assets"); }

  // Files left below the asset tree under a hidden name: temporaries of unfinished commits.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(data_.path() / "assets")) {
      if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path());
    }
    return out;
  }

  FakeHttpServer server_;
  std::optional<std::string> proxy_;
  std::vector<std::string> stderr_lines_;
  std::vector<std::string> log_lines_;
};

// ---- download_remote_asset ----

TEST_F(MediaOpsTest, DownloadsLoopbackHttpIntoTheStore) {
  const std::string png = assets::testing::png_bytes(2, 3);
  server_.on("GET", "/media/cat.png", body_reply(png, "image/png; charset=binary"));
  ASSERT_TRUE(store::create_project(runtime_->store, "project_1", "P", 1, Value::object()));

  auto downloaded = download(server_.url("/media/cat.png"), {}, {}, "project_1");
  ASSERT_TRUE(downloaded) << downloaded.error().diagnostic();
  EXPECT_EQ(downloaded->name, "cat.png");
  EXPECT_EQ(downloaded->mime, "image/png");
  EXPECT_EQ(downloaded->project_id, "project_1");
  EXPECT_EQ(downloaded->size, static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(downloaded->width, 2);
  EXPECT_EQ(downloaded->height, 3);
  EXPECT_EQ(stored_bytes(*downloaded), png);

  const std::string start = "[Pelm][Asset][remote-download] host=127.0.0.1 proxy=none";
  EXPECT_EQ(stderr_lines_, std::vector<std::string>{start});
  EXPECT_EQ(log_lines_, (std::vector<std::string>{
                            start, "[Pelm][Asset][remote-download-complete] host=127.0.0.1 bytes=" +
                                       std::to_string(png.size()) + " mime=image/png"}));
}

TEST_F(MediaOpsTest, DownloadNamesAndMimeTypes) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> mime;
    std::optional<std::string> content_type;
    std::string expected_name;
    std::string expected_mime;
  };
  const Case cases[] = {
      {"/dir/", {}, {}, {}, "generated-media", "application/octet-stream"},
      {"/", {}, {}, {}, "generated-media", "application/octet-stream"},
      {"/a/clip%20one.mp4", {}, {}, "video/mp4", "clip%20one.mp4", "video/mp4"},
      {"/x.bin", "given.webp", "image/webp", "image/png", "given.webp", "image/webp"},
      {"/x.bin", "  ", " ", "audio/wav ; q=1", "x.bin", "audio/wav"},
      // No usable type anywhere: the store takes the one of the name's extension.
      {"/photo.jpg", {}, {}, " ; charset=x", "photo.jpg", "image/jpeg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string body = "body-" + std::to_string(++n);
    server_.on("GET", c.path, body_reply(body, c.content_type));
    auto downloaded = download(server_.url(c.path), c.name, c.mime);
    ASSERT_TRUE(downloaded) << downloaded.error().diagnostic();
    EXPECT_EQ(downloaded->name, c.expected_name);
    EXPECT_EQ(downloaded->mime, c.expected_mime);
    EXPECT_EQ(stored_bytes(*downloaded), body);
  }
}

TEST_F(MediaOpsTest, DownloadFailures) {
  server_.on("GET", "/missing", Reply::text(404, "no such file"));
  server_.on("GET", "/broken", Reply::text(500, ""));
  Reply cut = Reply::text(200, "0123456789");
  cut.close_after = 4;
  server_.on("GET", "/cut", cut);
  Reply huge = Reply::text(200, "small");
  huge.announced_length = assets::kMaxRemoteDownloadBytes + 1;
  server_.on("GET", "/huge", huge);
  server_.on("GET", "/away", Reply::redirect(302, "http://media.example.com/a.png"));

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/a.png", "asset_remote_https_required"},
      {"http://media.example.com/a.png", "asset_remote_https_required"},
      {"not a url", "asset_remote_url_invalid"},
      {server_.url("/missing"), "asset_remote_download_http:404"},
      {server_.url("/broken"), "asset_remote_download_http:500"},
      {server_.url("/cut"), "asset_remote_body_failed"},
      {server_.url("/huge"), "asset_remote_too_large"},
      // A redirect must pass the same rule as the first URL.
      {server_.url("/away"), "asset_remote_download_failed"},
  };
  for (const auto& c : cases) {
    auto downloaded = download(c.url);
    ASSERT_FALSE(downloaded) << c.url;
    EXPECT_EQ(downloaded.error().message(), c.error) << c.url;
  }
  EXPECT_EQ(asset_count(), 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(MediaOpsTest, UnreachableHostIsLoggedAndFails) {
  std::string gone;
  {
    FakeHttpServer closed;
    gone = closed.url("/a.png");
  }
  auto downloaded = download(gone);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(), "asset_remote_download_failed");
  ASSERT_EQ(stderr_lines_.size(), 2u);
  EXPECT_TRUE(stderr_lines_[1].starts_with(
      "[Pelm][Asset][remote-download-error] host=127.0.0.1 error=http_transfer_failed"))
      << stderr_lines_[1];
  EXPECT_EQ(log_lines_, stderr_lines_);
}

TEST_F(MediaOpsTest, SizeCapIsCheckedWhileReading) {
  const std::uint64_t cap = 4096;
  const auto streamed = [](std::uint64_t size) {
    Reply reply;
    reply.framing = Framing::chunked;
    reply.pieces = {Piece{std::string(size / 2, 'a')}, Piece{std::string(size - size / 2, 'b')}};
    return reply;
  };
  server_.on("GET", "/exact", streamed(cap));
  server_.on("GET", "/over", streamed(cap + 1));
  Reply announced_exact;
  announced_exact.generated_size = cap;
  server_.on("GET", "/announced-exact", announced_exact);
  Reply announced_over;
  announced_over.generated_size = cap + 1;
  server_.on("GET", "/announced-over", announced_over);
  Reply closing;
  closing.framing = Framing::close;
  closing.generated_size = 10 * cap;
  server_.on("GET", "/close-delimited", closing);

  for (const char* path : {"/exact", "/announced-exact"}) {
    auto downloaded = download(server_.url(path), {}, {}, {}, cap);
    ASSERT_TRUE(downloaded) << path << ": " << downloaded.error().diagnostic();
    EXPECT_EQ(downloaded->size, static_cast<std::int64_t>(cap));
  }
  for (const char* path : {"/over", "/announced-over", "/close-delimited"}) {
    auto downloaded = download(server_.url(path), {}, {}, {}, cap);
    ASSERT_FALSE(downloaded) << path;
    EXPECT_EQ(downloaded.error().message(), "asset_remote_too_large") << path;
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(MediaOpsTest, ALargeBodyStreamsIntoTheStoreWithoutBlockingItsThread) {
  // Small pieces gathered into batches and pieces beyond a batch written whole (as far as the
  // HTTP client hands them out as they were sent).
  Reply reply;
  reply.framing = Framing::chunked;
  std::string body;
  const std::size_t sizes[] = {1 << 10, 1 << 16, 3 << 19, 1 << 12, 1 << 20, 5 << 17, 1 << 14};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string piece(sizes[i], static_cast<char>('a' + i));
    body += piece;
    reply.pieces.push_back(Piece{std::move(piece)});
  }
  reply.headers.emplace_back("Content-Type", "video/mp4");
  server_.on("GET", "/clip.mp4", std::move(reply));

  // Every blocking step is slow: the proxy probe, each log line, the store (held elsewhere).
  auto slow = hooks();
  slow.resolve_proxy = [] {
    std::this_thread::sleep_for(fakes::kArrangedStall);
    return std::optional<std::string>();
  };
  slow.generation_log = [this](std::string_view line) {
    std::this_thread::sleep_for(fakes::kArrangedStall);
    log_lines_.emplace_back(line);
  };
  AssetsImportRemoteRequest request(server_.url("/clip.mp4"));
  const auto busy = hold_store(fakes::kArrangedStall + 300ms);
  auto watched = fakes::run_watched(
      download_remote_asset(runtime_, client_, std::move(request), std::move(slow)));
  ASSERT_TRUE(watched.value);
  ASSERT_TRUE(*watched.value) << watched.value->error().diagnostic();
  EXPECT_LT(watched.longest_wait, fakes::kMaxTickerWait);
  const AssetRecord& stored = **watched.value;
  EXPECT_EQ(stored.size, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(stored.hash, digest::sha256_hex(body));
  EXPECT_EQ(stored_bytes(stored, 1 << 24), body);
  EXPECT_EQ(log_lines_.back(), "[Pelm][Asset][remote-download-complete] host=127.0.0.1 bytes=" +
                                   std::to_string(body.size()) + " mime=video/mp4");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(MediaOpsTest, ProxyCredentialsNeverReachTheLogs) {
  server_.on("GET", "/a.png", body_reply("png", "image/png"));
  // Loopback destinations never go through the proxy, so the download still works.
  proxy_ = "http://user:s3cret@127.0.0.1:9";
  ASSERT_TRUE(download(server_.url("/a.png")));
  ASSERT_FALSE(stderr_lines_.empty());
  EXPECT_EQ(stderr_lines_[0],
            "[Pelm][Asset][remote-download] host=127.0.0.1 proxy=http://<redacted>@127.0.0.1:9");
  for (const auto& line : log_lines_)
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

  // A proxy the HTTP client refuses fails with the client's own text.
  proxy_ = "ftp://proxy.example.com";
  auto refused = download(server_.url("/a.png"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "http_proxy_invalid");
}

TEST_F(MediaOpsTest, DownloadFollowsLoopbackRedirectsAndNeedsAssetsWrite) {
  server_.on("GET", "/old", Reply::redirect(302, "/new/final.png"));
  server_.on("GET", "/new/final.png", body_reply("moved", "image/png"));
  auto moved = download(server_.url("/old"));
  ASSERT_TRUE(moved) << moved.error().diagnostic();
  EXPECT_EQ(stored_bytes(*moved), "moved");
  EXPECT_EQ(moved->name, "old");

  const auto before = server_.request_count();
  stderr_lines_.clear();
  AssetsImportRemoteRequest request(server_.url("/old"));
  auto denied =
      run(download_remote_asset(runtime_, testing::kStranger, std::move(request), hooks()));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "capability_denied:AssetsWrite");
  EXPECT_EQ(server_.request_count(), before);
  EXPECT_TRUE(stderr_lines_.empty());
}

// ---- localize_remote_media ----

const std::string kPngPayload = base64::encode(std::string(30, 'p'));  // 40 characters

TEST_F(MediaOpsTest, LocalizeNeverBlocksItsThread) {
  Value value = {{"image", "data:image/png;base64," + kPngPayload}};
  const auto busy = hold_store(fakes::kArrangedStall + 300ms);
  auto watched = fakes::run_watched(
      localize_remote_media(runtime_, client_, "image", "m", std::nullopt, value, hooks()));
  ASSERT_TRUE(watched.value);
  EXPECT_LT(watched.longest_wait, fakes::kMaxTickerWait);
  EXPECT_EQ(value.at("image"), "pelm-asset://" + value.at("assetId").get<std::string>());
}

TEST_F(MediaOpsTest, LocalizeStoresDataUrlsAndPointsTheAnswerAtThem) {
  Value value = {{"image", "data:image/png;base64," + kPngPayload}, {"id", "gen-1"}};
  localize(value);
  ASSERT_EQ(asset_count(), 1);
  const std::string id = value.at("assetId");
  const auto stored = asset(id);
  EXPECT_EQ(stored.name, "vendor-model-x-r1.png");
  EXPECT_EQ(stored.mime, "image/png");
  EXPECT_EQ(stored_bytes(stored), std::string(30, 'p'));
  const std::string reference = "pelm-asset://" + id;
  EXPECT_EQ(value.at("image"), reference);
  EXPECT_EQ(value.at("url"), reference);
  EXPECT_EQ(value.at("mediaUrl"), reference);
  EXPECT_EQ(value.at("mime"), "image/png");
  const std::string local = value.at("localPath");
  EXPECT_TRUE(fs::path(local).is_absolute()) << local;
  EXPECT_TRUE(fs::exists(local)) << local;
  EXPECT_FALSE(value.contains("remoteUrl"));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(MediaOpsTest, LocalizeLeavesShortAndNonMediaDataUrls) {
  const Value original = {{"a", "data:image/png;base64," + kPngPayload.substr(0, 31)},
                          {"b", "data:application/pdf;base64," + kPngPayload}};
  Value value = original;
  localize(value);
  EXPECT_EQ(value, original);
  EXPECT_EQ(asset_count(), 0);
}

TEST_F(MediaOpsTest, LocalizeDownloadsTheFirstRemoteUrlWhenNothingWasInline) {
  const std::string png = assets::testing::png_bytes(4, 4);
  server_.on("GET", "/out/result.png", body_reply(png, "application/octet-stream"));
  server_.on("GET", "/out/second.png", body_reply("second", "image/png"));
  const std::string remote = server_.url("/out/result.png");
  // Members are walked in name order: "url" before "variants".
  Value value = {{"url", remote}, {"variants", {{{"imageUrl", server_.url("/out/second.png")}}}}};
  localize(value, "image", std::nullopt);

  ASSERT_EQ(server_.request_count(), 1u);
  ASSERT_EQ(asset_count(), 1);
  const auto stored = asset(value.at("assetId"));
  EXPECT_EQ(stored.name, "vendor-model-x-invoke.png");
  EXPECT_EQ(stored.mime, "image/png");
  EXPECT_EQ(stored_bytes(stored), png);
  EXPECT_EQ(value.at("remoteUrl"), remote);
  EXPECT_EQ(value.at("url"), "pelm-asset://" + stored.id);
  EXPECT_EQ(value.at("mediaUrl"), "pelm-asset://" + stored.id);
  EXPECT_EQ(value.at("mime"), "image/png");
  EXPECT_TRUE(fs::exists(std::string(value.at("localPath"))));
}

TEST_F(MediaOpsTest, LocalizeNamesDownloadsByTheKind) {
  server_.on("GET", "/clip", body_reply("video-bytes", "video/webm"));
  Value value = {{"videoUrl", server_.url("/clip")}};
  localize(value, "text-to-video");
  const auto stored = asset(value.at("assetId"));
  EXPECT_EQ(stored.name, "vendor-model-x-r1.mp4");
  EXPECT_EQ(stored.mime, "video/mp4");
}

TEST_F(MediaOpsTest, LocalizeKeepsTheRemoteUrlWhenTheDownloadFails) {
  server_.on("GET", "/gone.png", Reply::text(404, ""));
  struct Case {
    Value value;
    std::string remote;
  };
  const std::string missing = server_.url("/gone.png");
  const Case cases[] = {
      // Plain http to a remote host is collected under "src" but refused by the download.
      {{{"src", "http://cdn.example.com/a.png"}, {"note", "also at http://cdn.example.com/b.png"}},
       "http://cdn.example.com/a.png"},
      {{{"mediaUrl", missing}}, missing},
  };
  for (const auto& c : cases) {
    Value value = c.value;
    localize(value);
    EXPECT_EQ(value.at("url"), c.remote);
    EXPECT_EQ(value.at("mediaUrl"), c.remote);
    EXPECT_EQ(value.at("remoteUrl"), c.remote);
    EXPECT_FALSE(value.contains("assetId"));
  }
  EXPECT_EQ(asset_count(), 0);
}

TEST_F(MediaOpsTest, LocalizePrefersInlineBlobsAndChangesOnlyWhatItWalks) {
  server_.on("GET", "/remote.png", body_reply("remote", "image/png"));
  Value value = {{"source", {{"url", server_.url("/remote.png")}}},
                 {"b64_json", base64::encode(std::string(60, 'i'))}};
  localize(value);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(value.at("remoteUrl"), server_.url("/remote.png"));
  EXPECT_EQ(value.at("url"), "pelm-asset://" + std::string(value.at("assetId")));
  EXPECT_FALSE(value.contains("b64_json"));

  // An answer that is not an object keeps only the walk's replacements.
  Value list = Value::array({"data:image/png;base64," + kPngPayload, "x"});
  localize(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(std::string(list[0]).starts_with("pelm-asset://"));
  EXPECT_EQ(list[1], "x");
}

// ---- resolve_media_inputs ----

PelmMediaInput input(std::string url, std::optional<std::string> asset_id = {},
                     std::optional<std::string> data = {}) {
  PelmMediaInput in;
  in.kind = "image";
  in.url = std::move(url);
  in.asset_id = std::move(asset_id);
  in.data_base64 = std::move(data);
  return in;
}

TEST_F(MediaOpsTest, ResolveInlinesStoredAssetsAndDropsDataOfHttpsUrls) {
  auto cat = store_asset_bytes(*runtime_, "cat.png", "image/png", "cat-bytes", std::nullopt);
  ASSERT_TRUE(cat);
  PelmMediaInput named = input("", cat->id);
  named.file_name = "mine.png";

  auto resolved = resolve_media_inputs(
      *runtime_, client_,
      {input("https://cdn.example.com/a.png", cat->id, "ZGF0YQ=="),
       input("  https://cdn.example.com/b.png ", {}, "ZGF0YQ=="), input("", cat->id), named,
       input("http://127.0.0.1/c.png", cat->id, "ZGF0YQ=="), input("", {}, "ZGF0YQ=="), input("")});
  ASSERT_TRUE(resolved) << resolved.error().diagnostic();
  ASSERT_EQ(resolved->size(), 7u);
  const auto& r = *resolved;
  EXPECT_EQ(r[0].data_base64, std::nullopt);
  EXPECT_EQ(r[0].url, "https://cdn.example.com/a.png");
  EXPECT_EQ(r[0].asset_id, cat->id);
  EXPECT_EQ(r[1].data_base64, std::nullopt);
  EXPECT_EQ(r[2].data_base64, base64::encode("cat-bytes"));
  EXPECT_EQ(r[2].file_name, "cat.png");
  EXPECT_EQ(r[2].mime_type, "image/png");
  EXPECT_EQ(r[3].file_name, "mine.png");
  EXPECT_EQ(r[3].data_base64, base64::encode("cat-bytes"));
  EXPECT_EQ(r[4].data_base64, "ZGF0YQ==");
  EXPECT_EQ(r[5].data_base64, "ZGF0YQ==");
  EXPECT_EQ(r[6].data_base64, std::nullopt);
}

TEST_F(MediaOpsTest, ResolveFailures) {
  auto cat = store_asset_bytes(*runtime_, "cat.png", "image/png", "cat-bytes", std::nullopt);
  ASSERT_TRUE(cat);
  auto dog = store_asset_bytes(*runtime_, "dog.png", "image/png", "dog-bytes", std::nullopt);
  ASSERT_TRUE(dog);

  auto missing = resolve_media_inputs(*runtime_, client_,
                                      {input("", std::string("asset_nope")), input("", cat->id)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pelm_media_asset_not_found");

  // Only inputs that need a stored asset need AssetsRead.
  EXPECT_TRUE(resolve_media_inputs(*runtime_, testing::kStranger,
                                   {input("https://cdn.example.com/a.png", cat->id)}));
  auto denied = resolve_media_inputs(*runtime_, testing::kStranger, {input("", cat->id)});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "capability_denied:AssetsRead");

  auto path = assets::resolve_stored_asset_path(*runtime_->asset_importer, cat->relative_path);
  ASSERT_TRUE(path);
  fs::remove(*path);
  auto unreadable = resolve_media_inputs(*runtime_, client_, {input("", cat->id)});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read_file_failed:" + path->string());
  ASSERT_NE(unreadable.error().cause(), nullptr);
  EXPECT_EQ(unreadable.error().cause()->message(), "No such file or directory");

  // Beyond the import cap: the same text as the asset operations give for it.
  std::ofstream(*path).close();
  fs::resize_file(*path, kMaxAssetImportBytes + 1);
  auto too_large = resolve_media_inputs(*runtime_, client_, {input("", cat->id)});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "file_too_large:" + path->string());
  fs::remove(*path);

  const auto moved = runtime_->store.locked([&](store::sqlite::Connection& db) -> Result<void> {
    auto update = db.prepare("UPDATE assets SET relative_path = '../outside.png' WHERE id = ?1");
    if (!update) return fail(update.error());
    if (auto bound = store::sqlite::bind(*update, dog->id); !bound) return bound;
    if (auto ran = update->run(); !ran) return fail(ran.error());
    return {};
  });
  ASSERT_TRUE(moved);
  auto escaping = resolve_media_inputs(*runtime_, client_, {input("", dog->id)});
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().message(), "asset path escapes root");
}

}  // namespace
}  // namespace pelm::service
