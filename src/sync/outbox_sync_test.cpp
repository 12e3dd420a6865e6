/*
 * Checks the outbox sync rules from end to end without sending a request: how an HTTP status and
 * body become an outcome, how long a failed item waits before its next try, which JSON body an
 * item produces, and which endpoints and headers a transport can be built from. Most cases are
 * tables of inputs with exact expected results, so a changed boundary shows up as one failing row.
 * Each test builds its own config, item or transport, so none depends on another having run.
 */
#include "sync/outbox_sync.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "sync/http_sync_transport.hpp"

namespace pelm::sync {
namespace {

using Kind = SyncOutcomeKind;

TEST(ClassifySyncStatusTest, StatusClassesAndMessages) {
  struct Case {
    int status;
    std::string body;
    SyncOutcome expected;
  };
  // Rows sit on the edges of each range: 299 is delivered but 300 is permanent, 599 is retryable
  // but 600 is permanent. 408, 425 and 429 are retryable, unlike 400, 404 and 422. A delivered
  // outcome drops the body. Otherwise a non-blank body becomes the message untrimmed, as the 409
  // row shows, and a blank one is replaced by "sync_http_" plus the status.
  const Case cases[] = {
      {200, "", {Kind::Delivered, ""}},
      {204, "ignored", {Kind::Delivered, ""}},
      {299, "x", {Kind::Delivered, ""}},
      {408, "", {Kind::Retryable, "sync_http_408"}},
      {425, "too early", {Kind::Retryable, "too early"}},
      {429, " \n", {Kind::Retryable, "sync_http_429"}},
      {500, "", {Kind::Retryable, "sync_http_500"}},
      {599, "", {Kind::Retryable, "sync_http_599"}},
      {401, "", {Kind::Auth, "sync_http_401"}},
      {403, "denied", {Kind::Auth, "denied"}},
      {409, "  taken whole \n", {Kind::Conflict, "  taken whole \n"}},
      {412, "", {Kind::Conflict, "sync_http_412"}},
      {199, "", {Kind::Permanent, "sync_http_199"}},
      {300, "", {Kind::Permanent, "sync_http_300"}},
      {400, "bad", {Kind::Permanent, "bad"}},
      {404, "", {Kind::Permanent, "sync_http_404"}},
      {422, "", {Kind::Permanent, "sync_http_422"}},
      {600, "", {Kind::Permanent, "sync_http_600"}},
      // Unicode white space is blank too.
      {503, "\u3000\u00a0", {Kind::Retryable, "sync_http_503"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_sync_status(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

TEST(SyncRetryDelayTest, DoublesFromTwoSecondsUpToTheCapPlusAFixedJitter) {
  const OutboxSyncConfig config;
  // "a" hashes to 97, and 97 mod 251 is 97.
  struct Case {
    std::int64_t attempts;
    std::uint64_t millis;
  };
  // The delay is 2000 ms doubled once per attempt, with negative counts treated as 0. Seven
  // attempts give 2000 * 128 = 256000; eight would give 512000, so the cap of 300000 applies. The
  // jitter of 97 is added after the cap, which is why the longest waits end at 300097.
  const Case cases[] = {
      {-5, 2'097},
      {0, 2'097},
      {1, 4'097},
      {2, 8'097},
      {3, 16'097},
      {4, 32'097},
      {5, 64'097},
      {6, 128'097},
      {7, 256'097},
      {8, 300'097},
      {20, 300'097},
      {25, 300'097},
      {std::numeric_limits<std::int64_t>::max(), 300'097},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_retry_delay(config, c.attempts, "a").count(), c.millis) << c.attempts;
  }
  EXPECT_EQ(sync_retry_delay(config, 0, "").count(), 2'000u);
}

TEST(SyncRetryDelayTest, JitterHashWrapsAt128Bits) {
  const OutboxSyncConfig config;
  // A 36-byte key: its hash passes 2^64 and 2^128. Wrapping at 2^128 gives 18; wrapping at
  // 2^64 would give 30 and no wrapping at all 214.
  EXPECT_EQ(sync_retry_delay(config, 0, "0f8fad5b-d9cb-469f-a165-70867728950e").count(), 2'018u);
  // Three attempts give 2000 * 8 = 16000 ms, and this key's jitter adds 178. Being a remainder mod
  // 251, jitter never exceeds 250 ms.
  EXPECT_EQ(
      sync_retry_delay(config, 3, "idempotency-key-with-quite-a-few-bytes-0123456789").count(),
      16'178u);
}

TEST(SyncRetryDelayTest, ExponentIsHeldAtTwentyAndLongDelaysDoNotWrap) {
  OutboxSyncConfig config;
  // With the default cap, 300000 ms would hide the limit on the exponent.
  config.max_delay = std::chrono::milliseconds::max();
  // 2 s * 2^20, whatever the count above 20.
  EXPECT_EQ(sync_retry_delay(config, 25, "").count(), 2'000ull << 20);
  // Doubling this base would overflow, so the result must stop at the cap. Adding 97 then passes
  // the signed 64-bit maximum, so the sum has to be made in an unsigned type.
  config.base_delay = std::chrono::milliseconds::max();
  EXPECT_EQ(sync_retry_delay(config, 20, "a").count(),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 97);
}

// Leaves project_id unset, so that the body test sees it written as null.
store::SyncOutboxItem sample_item() {
  store::SyncOutboxItem item;
  item.id = "outbox_1";
  item.device_id = "desktop_abc";
  item.operation_type = "object-library.upsert";
  // Keys are given out of order at both levels, so the expected text proves that sorting reaches
  // nested objects. The accented letter must come out as it is, while the newline must be escaped.
  item.payload = json::Value{{"zeta", 1}, {"alpha", {{"b", true}, {"a", "\u00e9\n"}}}};
  item.idempotency_key = "key-1";
  item.created_at = "2025-03-01T08:15:30+00:00";
  return item;
}

// The comparison is on the exact text, so member order and spacing count. The idempotency key is
// set on the item but does not appear in the body.
TEST(SyncRequestBodyTest, MembersInDeclaredOrderWithPayloadSorted) {
  auto item = sample_item();
  EXPECT_EQ(sync_request_body(item),
            "{\"createdAt\":\"2025-03-01T08:15:30+00:00\",\"deviceId\":\"desktop_abc\","
            "\"operationId\":\"outbox_1\",\"operationType\":\"object-library.upsert\","
            "\"payload\":{\"alpha\":{\"a\":\"\u00e9\\n\",\"b\":true},\"zeta\":1},"
            "\"projectId\":null,\"protocolVersion\":\"pelm.sync.v1\"}");
  // A payload need not be an object: a bare string is written as a quoted JSON string with its
  // inner quotes escaped.
  item.project_id = "project_1";
  item.payload = json::Value("plain \"text\"");
  EXPECT_EQ(sync_request_body(item),
            "{\"createdAt\":\"2025-03-01T08:15:30+00:00\",\"deviceId\":\"desktop_abc\","
            "\"operationId\":\"outbox_1\",\"operationType\":\"object-library.upsert\","
            "\"payload\":\"plain \\\"text\\\"\",\"projectId\":\"project_1\","
            "\"protocolVersion\":\"pelm.sync.v1\"}");
}

TEST(BuildHttpSyncTransportTest, EndpointRule) {
  struct Case {
    std::string endpoint;
    std::string error;  // empty: accepted
  };
  // https is accepted in any letter case, and plain http only for a loopback host. Another scheme
  // is refused even on loopback, as the ftp row shows. The mailto row has no host yet gets the
  // scheme error, whereas https without a host is reported as invalid.
  const Case cases[] = {
      {"https://sync.example.com/v1/ops", ""},
      {"HTTPS://sync.example.com", ""},
      {"http://127.0.0.1:9000/sync", ""},
      {"http://localhost/sync", ""},
      {"http://[::1]:8080/", ""},
      {"http://sync.example.com/ops", "sync_insecure_http_not_allowed"},
      // Never read as the loopback host 127.0.0.1.
      {"http://127.0.0.1.evil.example/", "sync_endpoint_invalid"},
      {"ftp://127.0.0.1/", "sync_insecure_http_not_allowed"},
      {"file:///var/sync", "sync_insecure_http_not_allowed"},
      {"mailto:sync@example.com", "sync_insecure_http_not_allowed"},
      {"not a url", "sync_endpoint_invalid"},
      {"/relative/path", "sync_endpoint_invalid"},
      {"https:no-host", "sync_endpoint_invalid"},
  };
  for (const auto& c : cases) {
    auto built = build_http_sync_transport(c.endpoint, {}, env::Environment({}));
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(built) << c.endpoint << ": " << built.error().diagnostic();
    } else {
      // ASSERT leaves the test at once, which keeps error() from being read on a result that holds
      // a transport.
      ASSERT_FALSE(built) << c.endpoint;
      EXPECT_EQ(built.error().message(), c.error) << c.endpoint;
    }
  }
  // A text that cannot be parsed also keeps the underlying error as its cause.
  auto invalid = build_http_sync_transport("::", {}, env::Environment({}));
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().cause(), nullptr);
}

TEST(BuildHttpSyncTransportTest, HeadersBecomeDefaultHeadersOrFailTheBuild) {
  auto built = build_http_sync_transport("https://sync.example.com/ops",
                                         {{"authorization", "Bearer t"}, {"x-api-key", "k"}},
                                         env::Environment({}));
  ASSERT_TRUE(built);
  // The extra parentheses stop the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(built->default_headers(),
            (net::Headers{{"authorization", "Bearer t"}, {"x-api-key", "k"}}));
  EXPECT_EQ(built->endpoint().buffer(), "https://sync.example.com/ops");

  // A line break inside a value would start a second header on the wire, so the build fails. The
  // message names the header but leaves out its value.
  auto bad_value =
      build_http_sync_transport("https://sync.example.com",
                                {{"authorization", "Bearer t\r\nx-evil: 1"}}, env::Environment({}));
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().message(), "http_header_invalid:authorization");
  // Any control character but tab.
  for (const std::string value : {"k\x01", "k\x1b[0m", "k\x7f", "a\vb"}) {
    auto control = build_http_sync_transport("https://sync.example.com", {{"x-api-key", value}},
                                             env::Environment({}));
    ASSERT_FALSE(control) << value;
    EXPECT_EQ(control.error().message(), "http_header_invalid:x-api-key");
  }
  EXPECT_TRUE(build_http_sync_transport("https://sync.example.com", {{"x-api-key", "a\tb"}},
                                        env::Environment({})));
  // A space is not allowed in a header name. This case checks the kind of error, not its text.
  auto bad_name = build_http_sync_transport("https://sync.example.com", {{"bad name", "v"}},
                                            env::Environment({}));
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(bad_name.error().is(net::kHeaderInvalid));
}

}  // namespace
}  // namespace pelm::sync
