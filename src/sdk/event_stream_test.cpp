/*
 * Feeds EventStreamReader bodies in pieces and compares the written answer and the reported tokens
 * with what is expected. A recording sink collects the deltas while read_in_pieces drives the
 * reader through its calls: feed for each piece in order, then finish once. The table of bodies is
 * read whole, cut in two at every offset and byte by byte, so a result may not depend on where the
 * pieces end. The remaining tests hold the reader to the moment an event is reported, to its size
 * limits and to working without a sink.
 */
#include "sdk/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pelm::sdk {
namespace {

// What one read gave: the written answer and the deltas of the token reports, in order.
struct Outcome {
  // The finished answer as JSON text, so that two answers are compared by what is written.
  std::string answer;
  std::vector<std::string> tokens;
  // Member by member equality lets one EXPECT_EQ check the answer and the tokens together.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest prints a failed comparison through this operator. The brackets show blanks and token
// borders: "a" and " ok" appear as [a] [ ok].
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << outcome.answer << " tokens:";
  for (const auto& token : outcome.tokens)
    out << " [" << token << "]";
  return out;
}

// The sink keeps a reference to `tokens`, so the vector must outlive every reader that holds the
// sink.
InvokeProgressSink recording(std::vector<std::string>& tokens) {
  return [&tokens](const records::PelmInvokeProgress& report) {
    EXPECT_EQ(report.state, "token");
    EXPECT_FALSE(report.progress_percent);
    // A fatal assertion returns from the lambda, so the dereference below is not reached without a
    // delta.
    ASSERT_TRUE(report.delta);
    tokens.push_back(*report.delta);
  };
}

// Reads `body` delivered in the pieces that start at `cuts` (offsets, ascending).
Outcome read_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts) {
  // Declared before the reader, whose sink writes into outcome.tokens until finish has returned.
  Outcome outcome;
  EventStreamReader reader(recording(outcome.tokens));
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    // With cuts {2, 5} a body of 7 bytes arrives as bytes 0-1, 2-4 and 5-6. A cut at 0 makes the
    // first piece empty, and a cut at the body's size makes the last one empty; the reader must
    // accept both.
    EXPECT_TRUE(reader.feed(body.substr(from, cut - from)));
    from = cut;
  }
  EXPECT_TRUE(reader.feed(body.substr(from)));
  // Finish may still report a last event that had no blank line, so the outcome is complete only
  // after this call.
  outcome.answer = json::write(reader.finish().value());
  return outcome;
}

// The expected answer, with its members in the order the writer gives them. `events` is pasted in
// as it stands and so must be compact JSON, while `text` goes through the writer to get the same
// escapes as the real answer.
std::string answer(std::string_view events, std::string_view text) {
  return std::string(R"({"events":)") + std::string(events) + R"(,"object":"sse_result","text":)" +
         json::write(json::Value(std::string(text))) + "}";
}

TEST(EventStreamReader, EventsPayloadsAndTokens) {
  struct Case {
    std::string name;
    std::string body;
    std::string events;  // JSON text of the event list
    // The deltas joined without a separator, which the answer carries beside its events.
    std::string text;
    std::vector<std::string> tokens;
  };
  // Bodies with the event list, joined text and tokens they must give. A payload that is not JSON
  // is kept as a record with a text member and reported as a token, while a JSON value without a
  // delta is kept but not reported. [DONE] and events with blank data leave no entry.
  const std::vector<Case> cases = {
      {"deltas then done, LF",
       "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n"
       "data: [DONE]\n\n",
       R"([{"choices":[{"delta":{"content":"He"}}]},{"choices":[{"delta":{"content":"llo"}}]}])",
       "Hello",
       {"He", "llo"}},
      {"deltas then done, CRLF",
       "data: {\"token\":\"He\"}\r\n\r\ndata: {\"token\":\"llo\"}\r\n\r\ndata: [DONE]\r\n\r\n",
       R"([{"token":"He"},{"token":"llo"}])",
       "Hello",
       {"He", "llo"}},
      {"the first blank line of either kind ends an event",
       "data: a\n\ndata: b\r\n\r\ndata: c\n\n",
       R"([{"text":"a"},{"text":"b"},{"text":"c"}])",
       "abc",
       {"a", "b", "c"}},
      {"two data lines are one payload",
       "data: first\ndata:  second \n\n",
       R"([{"text":"first\nsecond"}])",
       "first\nsecond",
       {"first\nsecond"}},
      {"a JSON payload over two data lines",
       "data: {\"token\":\ndata: \"x\"}\n\n",
       R"([{"token":"x"}])",
       "x",
       {"x"}},
      {"plain words are kept as text",
       "data: a few plain words\n\n",
       R"([{"text":"a few plain words"}])",
       "a few plain words",
       {"a few plain words"}},
      {"a record without a delta is kept without a report",
       "data: {\"usage\":{\"tokens\":3}}\n\ndata: {\"token\":\"z\"}\n\n",
       R"([{"usage":{"tokens":3}},{"token":"z"}])",
       "z",
       {"z"}},
      {"events without data add nothing",
       ": keep-alive\n\nevent: ping\nid: 4\n\ndata:\n\ndata:   \n\nData: x\n\n\n\n",
       "[]",
       "",
       {}},
      {"comments and other fields beside data",
       "event: m\n: note\nid: 1\n  data:x\nretry: 5\n\n",
       R"([{"text":"x"}])",
       "x",
       {"x"}},
      {"a last event without a blank line",
       "data: {\"token\":\"a\"}\n\ndata: {\"token\":\"b\"}",
       R"([{"token":"a"},{"token":"b"}])",
       "ab",
       {"a", "b"}},
      {"a blank remainder is no event",
       "data: {\"token\":\"a\"}\n\n \r\n\t",
       R"([{"token":"a"}])",
       "a",
       {"a"}},
      {"done alone", "data: [DONE]\n\n", "[]", "", {}},
      {"characters of several bytes",
       "data: {\"token\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}\n\n",
       "[{\"token\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}]",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {"invalid bytes become U+FFFD",
       "data: a\xFF\xE0\x80z\n\n",
       "[{\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\"}]",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"}},
      {"a character cut off by the end of the body",
       "data: x\xE2\x82",
       "[{\"text\":\"x\xEF\xBF\xBD\"}]",
       "x\xEF\xBF\xBD",
       {"x\xEF\xBF\xBD"}},
      {"Unicode white space around a payload",
       "data:\xC2\xA0y\xE3\x80\x80\n\n",
       R"([{"text":"y"}])",
       "y",
       {"y"}},
      {"a JSON text has no delta path", "data: \"quoted\"\n\n", R"(["quoted"])", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome expected{answer(c.events, c.text), c.tokens};
    // No cuts means the whole body in one piece, the plain case to look at first when a cut fails.
    EXPECT_EQ(read_in_pieces(c.body, {}), expected);

    // Every way of cutting the body in two, and one byte per piece, give the same.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      // Stops at the first failing offset, since neighbouring cuts would mostly repeat the same
      // failure.
      ASSERT_EQ(read_in_pieces(c.body, {cut}), expected) << "cut at " << cut;
    }
    std::vector<std::size_t> every_byte;
    // Cuts run from 1 to size - 1, so 3 bytes give the cuts {1, 2} and three pieces of one byte,
    // with no empty piece at either end.
    for (std::size_t at = 1; at < c.body.size(); ++at)
      every_byte.push_back(at);
    EXPECT_EQ(read_in_pieces(c.body, every_byte), expected);
  }
}

TEST(EventStreamReader, AnEventIsHandledWhenItsSeparatorArrives) {
  std::vector<std::string> tokens;
  EventStreamReader reader(recording(tokens));
  // The piece ends one byte short of the CRLF pair that closes the event, so nothing may be
  // reported yet.
  ASSERT_TRUE(reader.feed("data: {\"token\":\"a\"}\r\n\r"));
  EXPECT_TRUE(tokens.empty());
  // The leading LF completes the separator and releases "a". The second event has only the end of
  // its own line so far, so "b" waits for the LF fed below.
  ASSERT_TRUE(reader.feed("\ndata: {\"token\":\"b\"}\n"));
  EXPECT_EQ(tokens, std::vector<std::string>{"a"});
  EXPECT_EQ(reader.text(), "a");
  ASSERT_TRUE(reader.feed("\n"));
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reader.events().size(), 2U);
}

TEST(EventStreamReader, AnUnfinishedEventIsBounded) {
  std::vector<std::string> tokens;
  // The limit of 16 bytes applies to the part still waiting for its blank line.
  EventStreamReader reader(recording(tokens), 16);
  // Finished events do not count, whatever their size together.
  ASSERT_TRUE(reader.feed("data: {\"token\":\"a\"}\n\ndata: {\"token\":\"b\"}\n\ndata: 1234"));
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
  // "data: 1234" left 10 bytes waiting; 7 more make 17, one over the limit. The message names the
  // limit, not the size reached.
  const auto grown = reader.feed("5678901");
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "event_stream_event_too_large:16");
}

// A stream may keep only so many events, so much event text and so much memory in values;
// past any of them it fails, during the stream or at its end, and keeps nothing.
TEST(EventStreamReader, WhatAStreamKeepsIsBounded) {
  // Small enough for each case to pass one of them with a short body. The limit on a single event
  // keeps its usual value below, so it does not get in the way.
  const EventStreamTotals small{.events = 3, .payload_bytes = 64, .decoded_bytes = 4096};
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string failure;  // empty: the stream is read
  };
  // The first case ends at exactly 3 events, because [DONE] is not counted. In the text case each
  // quoted payload is 42 bytes: one fits into 64, two make 84. The last case leaves its fourth
  // event unfinished, so its failure can only come from finish.
  const std::vector<Case> cases = {
      {"within every total", {"data: {}\n\ndata: {}\n\n", "data: [DONE]\n\ndata: {}\n\n"}, ""},
      {"one event too many",
       {"data: {}\n\ndata: {}\n\ndata: {}\n\n", "data: {}\n\n"},
       "event_stream_too_many_events:3"},
      {"too much event text",
       {"data: \"" + std::string(40, 'a') + "\"\n\n", "data: \"" + std::string(40, 'b') + "\"\n\n"},
       "event_stream_too_large:64"},
      {"values that take too much memory",
       {"data: " + std::string(100, '[') + std::string(100, ']') + "\n\n"},
       "event_stream_decoded_too_large:4096"},
      {"the last event, without its blank line",
       {"data: {}\n\ndata: {}\n\ndata: {}\n\ndata: {}"},
       "event_stream_too_many_events:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tokens;
    EventStreamReader reader(recording(tokens), kMaxEventStreamEventBytes, small);
    std::string failure;
    for (const std::string& piece : c.pieces) {
      if (auto fed = reader.feed(piece); !fed) {
        failure = fed.error().message();
        // A failed stream drops even the events that were within the limits.
        EXPECT_TRUE(reader.events().empty());
        // Spent: the next piece fails the same way.
        EXPECT_EQ(reader.feed("data: {}\n\n").error().message(), failure);
        break;
      }
    }
    // Finish is asked only when every piece was accepted; its failure is compared in the same way
    // as one from feed.
    if (failure.empty()) {
      auto answer = reader.finish();
      if (!answer) failure = answer.error().message();
    }
    EXPECT_EQ(failure, c.failure);
  }
}

// An event with a token arrives while there is no sink to call: the reader must skip the report
// and still keep the event and its text.
TEST(EventStreamReader, ANullSinkOnlyCollects) {
  EventStreamReader reader(nullptr);
  ASSERT_TRUE(reader.feed("data: {\"token\":\"a\"}\n\n"));
  EXPECT_EQ(json::write(reader.finish().value()), answer(R"([{"token":"a"}])", "a"));
}

}  // namespace
}  // namespace pelm::sdk
