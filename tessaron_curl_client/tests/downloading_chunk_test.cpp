/*
 * Follows one chunk's transfer through the callbacks that feed it: header lines set the status,
 * ray id, body capacity and whether a kept prefix may be continued, write appends body bytes up to
 * a bound, and progress decides whether a stalled transfer goes on. A false from header or
 * progress, or a short count from write, means the transfer must end. Afterwards the caller takes
 * the body and the request out, each once. The parsers for single header values, the timeout
 * tracker and the token generator are tested on their own as well.
 */
#include "tessaron_curl_client/downloader/downloading_chunk.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "tessaron_curl_client/downloader/partial_body_store.hpp"
#include "tessaron_curl_client/timeout_tracker.hpp"
#include "tessaron_curl_client/token_generator.hpp"
#include "tessaron_error/testing/failure_of.hpp"

namespace tessaron_curl_client::downloader::downloading_chunk {
namespace {

using namespace std::chrono_literals;
using tessaron_error::testing::failure_of;

TEST(ContentLengthTest, ParsesDecimalOrFallsBack) {
  // The whole text must be a decimal number that fits in 64 bits. A leading plus is accepted, but
  // a space, a minus, an exponent or trailing letters give the 65536 fallback rather than an error
  // or a partly read number such as 12 from "12abc".
  const std::vector<std::pair<std::string, std::size_t>> rows = {
      {"0", 0},
      {"1048576", 1048576},
      {"+5", 5},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 65536},  // past 2^64 - 1
      {"", 65536},
      {"abc", 65536},
      {"12abc", 65536},
      {"-1", 65536},
      {" 1", 65536},
      {"1e3", 65536},
      {"+", 65536},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(parse_content_length_header_value(text), expected) << text;
  // Only the bare two-byte line ends a header block, so a lone newline or a doubled CRLF must not
  // match.
  EXPECT_TRUE(is_crlf("\r\n"));
  EXPECT_FALSE(is_crlf("\n"));
  EXPECT_FALSE(is_crlf("\r\n\r\n"));
}

TEST(StatusLineTest, ReadsTheStatusOfAStatusLineOnly) {
  // The line must start with upper-case HTTP/ and carry a code of exactly three digits. The reason
  // text and the line ending may be absent. Ordinary headers pass through the same parser, so a
  // status-like text in a header's value must not count.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.1 403 Forbidden\r\n", 403},
      {"HTTP/1.0 404 Not Found\r\n", 404},
      {"HTTP/2 200 \r\n", 200},
      {"HTTP/2 503\r\n", 503},
      {"HTTP/1.1 100 Continue\r\n", 100},
      {"HTTP/1.1 204", 204},
      {"HTTP/1.1 2000 OK\r\n", std::nullopt},
      {"HTTP/1.1 20 OK\r\n", std::nullopt},
      {"HTTP/1.1 2x0 OK\r\n", std::nullopt},
      {"HTTP/1.1\r\n", std::nullopt},
      {"http/1.1 200 OK\r\n", std::nullopt},
      {"Content-Length: 200\r\n", std::nullopt},
      {"X-Status: HTTP/1.1 200 OK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& [line, status] : rows) EXPECT_EQ(parse_status_line(line), status) << line;
}

TEST(ContentRangeTest, ReadsAByteRangeWithItsTotalOnly) {
  // The unit matches in either case and extra spaces after it are allowed. Positions are inclusive
  // and start at 0, so the last one must be below the total: 299 fits in 300 but not in 299. A
  // total of * is accepted and kept as nullopt, while a number past 64 bits rejects the whole
  // value.
  const std::vector<std::pair<std::string, std::optional<ContentRange>>> rows = {
      {"bytes 100-299/300", ContentRange{100, 299, 300}},
      {"Bytes  0-0/1", ContentRange{0, 0, 1}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"bytes 100-299/299", std::nullopt},  // past the total
      {"bytes 300-299/400", std::nullopt},  // ends before it starts
      {"bytes */300", std::nullopt},        // a 416's form
      {"items 0-1/2", std::nullopt},
      {"bytes 1-2", std::nullopt},
      {"bytes -2/3", std::nullopt},
      {"bytes 1-2/3x", std::nullopt},
      {"bytes 0-18446744073709551616/1", std::nullopt},
  };
  for (const auto& [text, range] : rows) EXPECT_EQ(parse_content_range(text), range) << text;
}

class ChunkTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  // Read when make runs, so a test that wants another timeout has to change it before making the
  // chunk.
  std::optional<std::chrono::nanoseconds> read_timeout = 10s;
  DownloadingChunk<int> make(std::size_t max_body_bytes = kUnboundedBody) {
    // A pool of its own, so that the capacities seen are this chunk's.
    return DownloadingChunk<int>({"http://x/", 7, max_body_bytes}, tessaron_base::byte_buffer::BufferPool::create(),
                                 read_timeout, clock.clock());
  }
};

// The request's bound holds for the body of a successful answer; any other
// answer's body is bounded by 64 KiB instead, however small the request's
// bound, so that its status always reaches the caller. The last status line
// decides (an interim 100 does not).
TEST_F(ChunkTest, TheBodyBoundFollowsTheStatusOfTheAnswer) {
  struct Row {
    std::string name;
    std::vector<std::string> status_lines;
    std::size_t max_body_bytes;
    std::size_t body;      // bytes the server sends
    std::size_t taken;     // bytes taken: the body up to its bound
    bool non_success_cut;  // the refusal counts as the end of a non-success answer
  };
  constexpr std::size_t k64 = 64 * 1024;
  const std::vector<Row> rows = {
      {"200 within the bound", {"HTTP/1.1 200 OK\r\n"}, 5000, 5000, 5000, false},
      {"200 past the bound", {"HTTP/1.1 200 OK\r\n"}, 5000, 5001, 5000, false},
      {"206 past the bound", {"HTTP/1.1 206 Partial Content\r\n"}, 36, 1000, 36, false},
      {"no status line, past the bound", {}, 36, 1000, 36, false},
      {"403 past a 36-byte chunk", {"HTTP/1.1 403 Forbidden\r\n"}, 36, 100, 100, false},
      {"403 past 64 KiB", {"HTTP/1.1 403 Forbidden\r\n"}, 36, 70000, k64, true},
      {"404 past 64 KiB, unbounded request", {"HTTP/1.1 404 Not Found\r\n"}, kUnboundedBody, 70000, k64, true},
      {"500 below a larger bound", {"HTTP/2 500 \r\n"}, 1 << 20, 70000, k64, true},
      {"100, then 200", {"HTTP/1.1 100 Continue\r\n", "HTTP/1.1 200 OK\r\n"}, 36, 1000, 36, false},
      {"100, then 403", {"HTTP/1.1 100 Continue\r\n", "HTTP/1.1 403 Forbidden\r\n"}, 36, 1000, 1000, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DownloadingChunk<int> chunk = make(r.max_body_bytes);
    // Each status line gets its own header block closed by a blank line, as with an interim
    // answer, so the second block has to replace the bound chosen by the first.
    for (const std::string& line : r.status_lines) {
      chunk.header(line);
      chunk.header("Content-Length: " + std::to_string(r.body) + "\r\n");
      chunk.header("\r\n");
    }
    // The body in one piece: a piece that passes the bound is taken up to
    // it, and anything short of the whole is the end of the transfer.
    EXPECT_EQ(chunk.write(std::string(r.body, 'b')), r.taken);
    EXPECT_EQ(chunk.body_overflowed(), r.body > r.taken);
    if (r.body > r.taken) {
      // Once a piece has been cut, further writes take nothing, not even a single byte.
      EXPECT_EQ(chunk.write("b"), 0u);
    }
    // Going past the request's own bound on a 200 or 206 is an overflow but not this case; only an
    // answer outside the successes that reaches 64 KiB sets it.
    EXPECT_EQ(chunk.non_success_cut(), r.non_success_cut);
    ASSERT_NE(chunk.data(), nullptr);
    EXPECT_EQ(chunk.data()->size(), r.taken);
    // Content-Length announced the full body, yet the reservation must not follow it past the
    // bound: the 70000-byte 403 may hold 65536 at most.
    EXPECT_LE(chunk.data()->capacity(), std::max(r.taken, k64));
  }
}

TEST_F(ChunkTest, HeadersSetCfRayAndSizeTheBody) {
  struct Row {
    std::vector<std::string> lines;
    std::optional<std::string> cf_ray;
    std::size_t min_capacity;
    std::size_t max_capacity;
  };
  const std::size_t k64 = 65536;
  // The capacity is reserved from Content-Length when that header is seen, or as 64 KiB at the
  // blank line if no length came. A huge length is capped at kMaxBodyReservation, so a header
  // alone cannot claim that much memory. Rows without a blank line or a length reserve nothing.
  // Ray ids are trimmed, the last one wins, and a space before the colon makes it a different
  // name.
  const std::vector<Row> rows = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1000000\r\n", "\r\n"}, std::nullopt, 1000000, 1000000},
      {{"HTTP/1.1 200 OK\r\n", "CF-Ray:   abc-123  \r\n", "Content-Length: 10\r\n", "\r\n"}, "abc-123", 10, 10},
      {{"cf-ray: first\r\n", "CF-RAY: second\r\n", "\r\n"}, "second", k64, k64},
      {{"Content-Length: junk\r\n", "\r\n"}, std::nullopt, k64, k64},
      {{"Content-Length: 1000000000000000\r\n", "\r\n"}, std::nullopt, kMaxBodyReservation, kMaxBodyReservation},
      {{"X-Other: 5\r\n", "no colon here\r\n", "cf-ray : spaced-name\r\n"}, std::nullopt, 0, 0},
      {{"cf-ray: \xff\xfe\r\n"}, std::nullopt, 0, 0},  // not UTF-8: ignored
      {{"cf-ray:\r\n"}, "", 0, 0},
  };
  for (const Row& r : rows) {
    DownloadingChunk<int> chunk = make();
    for (const std::string& line : r.lines) chunk.header(line);
    EXPECT_EQ(chunk.cf_ray(), r.cf_ray) << r.lines.front();
    ASSERT_NE(chunk.data(), nullptr);
    EXPECT_GE(chunk.data()->capacity(), r.min_capacity) << r.lines.front();
    EXPECT_LE(chunk.data()->capacity(), r.max_capacity) << r.lines.front();
  }
}

TEST_F(ChunkTest, OnceBothHeadersAreSeenLaterLinesAreIgnored) {
  DownloadingChunk<int> chunk = make();
  chunk.header("CF-Ray: one\r\n");
  chunk.header("Content-Length: 100\r\n");
  // Without a length seen, a second ray id would replace the first; here both headers are known,
  // so this line is not read.
  chunk.header("CF-Ray: two\r\n");
  chunk.header("\r\n");
  EXPECT_EQ(chunk.cf_ray(), "one");
  EXPECT_EQ(chunk.data()->capacity(), 100u);  // no 64 KiB at the end of the headers
  EXPECT_TRUE(chunk.content_length_seen());
}

// A transfer that continues a kept prefix of 4 bytes of a 10-byte body: only
// a 206 that goes on from byte 4 of those 10 bytes joins it.
TEST_F(ChunkTest, OnlyAnAnswerThatContinuesTheKeptPrefixJoinsIt) {
  struct Row {
    std::string name;
    std::vector<std::string> head;  // status line and headers
    bool refused;                   // the transfer is aborted, to be asked whole
    std::string body;               // what the caller gets after writing "456789"
    std::size_t kept_after_403 = 0;
  };
  const std::vector<Row> rows = {
      {"206 from byte 4 of 10", {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 4-9/10\r\n", "Content-Length: 6\r\n"},
       false, "0123456789"},
      {"206 with an unknown total", {"HTTP/1.1 206 Partial\r\n", "content-range: bytes 4-9/*\r\n"}, false,
       "0123456789"},
      {"206 of another total", {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 4-10/11\r\n"}, true, ""},
      {"206 from another byte", {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 0-9/10\r\n"}, true, ""},
      {"206 without a range", {"HTTP/1.1 206 Partial\r\n", "Content-Length: 6\r\n"}, true, ""},
      {"416", {"HTTP/1.1 416 Range Not Satisfiable\r\n", "Content-Range: bytes */10\r\n"}, true, ""},
      {"200: the body again", {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n"}, false, "456789"},
      {"a redirect, then 206", {"HTTP/1.1 302 Found\r\n", "\r\n", "HTTP/1.1 206 Partial\r\n",
       "Content-Range: bytes 4-9/10\r\n"}, false, "0123456789"},
      {"403: the prefix is kept again", {"HTTP/1.1 403 Forbidden\r\n"}, false, "456789", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    partial_body_store::PartialBodyStore store;
    const std::string prefix = "0123";
    // The prefix is bytes 0 to 3 and the known total is 10, so the rest starts at byte 4 and the
    // range asked for is open-ended.
    DownloadingChunk<int> chunk(
        {"http://x/", 7}, tessaron_base::byte_buffer::BufferPool::create(), read_timeout, clock.clock(),
        partial_body_store::PartialBody{
            ByteBuffer::copy_of({reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()}), 10});
    EXPECT_EQ(chunk.range_header(), "4-");
    bool going = true;
    // The short circuit stops feeding lines after the first refusal, as an aborted transfer would
    // deliver no more.
    for (const std::string& line : row.head) going = going && chunk.header(line);
    // A 206 that lacks Content-Range can be recognised only once the header block ends, so the
    // blank line may be what refuses it.
    going = going && chunk.header("\r\n");
    EXPECT_EQ(!going, row.refused);
    EXPECT_EQ(chunk.range_refused(), row.refused);
    if (row.refused) continue;
    EXPECT_EQ(chunk.write("456789"), 6u);
    // The result is the number of bytes put into the store. On the 403 that is the old 4-byte
    // prefix, not the error body just written. The joined and the whole answers leave nothing
    // behind.
    EXPECT_EQ(chunk.keep_leftover(store, "http://x/", false), row.kept_after_403);
    EXPECT_EQ(store.entries(), row.kept_after_403 != 0 ? 1u : 0u);
    const ByteBuffer body = chunk.take_data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data()), body.size()), row.body);
    // A joined body is complete, so its 206 is shown to the caller as 200. Other statuses, such as
    // the 403, pass unchanged.
    EXPECT_EQ(chunk.status_for_caller(chunk.status()), row.body == "0123456789" ? 200u : chunk.status());
  }
}

TEST_F(ChunkTest, TakesEachPartOnce) {
  DownloadingChunk<int> chunk = make();
  EXPECT_EQ(chunk.write("hello"), 5u);
  EXPECT_EQ(chunk.write(" world"), 6u);
  const ByteBuffer body = chunk.take_data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data()), body.size()), "hello world");
  // A second take throws instead of returning an empty buffer, which could pass for a valid empty
  // body.
  EXPECT_EQ(failure_of([&] { chunk.take_data(); }).display(),
            "Tried to consume data from a downloaded chunk that already has been consumed.");
  EXPECT_EQ(chunk.write("more"), 4u);  // bytes after the body was taken are dropped, not refused
  EXPECT_EQ(chunk.take_download_request().payload, 7);
  EXPECT_EQ(failure_of([&] { chunk.take_download_request(); }).display(),
            "Tried to consume request from a downloaded chunk that already has been consumed.");
  // A missing ray id is an ordinary result, so this returns nullopt where the other two throw.
  EXPECT_EQ(chunk.take_cf_ray(), std::nullopt);
}

TEST_F(ChunkTest, AStalledCountAbortsAfterTheReadTimeoutOnly) {
  DownloadingChunk<int> chunk = make();
  EXPECT_TRUE(chunk.progress(0));
  clock.advance(10s);
  EXPECT_TRUE(chunk.progress(0));  // exactly the timeout: not longer
  clock.advance(1ns);
  EXPECT_FALSE(chunk.progress(0));

  DownloadingChunk<int> advancing = make();
  // The pauses add up to 900 s, far past the 10 s timeout, but each new count restarts the wait,
  // and no single pause exceeds 9 s.
  for (int i = 0; i < 100; ++i) {
    clock.advance(9s);
    EXPECT_TRUE(advancing.progress(i));  // slow, but moving
  }
}

TEST_F(ChunkTest, WithoutAReadTimeoutNothingAborts) {
  read_timeout.reset();
  DownloadingChunk<int> chunk = make();
  // The count stays at 5 across 1000 s, which would abort under any timeout shorter than that.
  EXPECT_TRUE(chunk.progress(5));
  clock.advance(1000s);
  EXPECT_TRUE(chunk.progress(5));
}

TEST(TimeoutTrackerTest, AnInstantInTheFutureNeverAborts) {
  timeout_tracker::TimeoutTracker tracker(1s);
  const clock::Instant t0{std::chrono::hours(1)};
  EXPECT_TRUE(tracker.update(3, t0));
  // The count is unchanged and the elapsed time is -5 s. It must not be read as a large unsigned
  // wait, and the stored instant must not move back.
  EXPECT_TRUE(tracker.update(3, t0 - 5s));  // the clock reads earlier than the last change
  EXPECT_EQ(tracker.latest_instant(), t0);
  // Measured from t0, 2 s without a change exceeds the 1 s limit.
  EXPECT_FALSE(tracker.update(3, t0 + 2s));
}

TEST(TokenGeneratorTest, CountsFromOneAndSkipsZeroWhenItWraps) {
  token_generator::TokenGenerator tokens;
  EXPECT_EQ(tokens.next(), 1u);
  EXPECT_EQ(tokens.next(), 2u);
  // The seed is the last value handed out, so the first call gives the maximum and the second
  // wraps past 0 to 1.
  token_generator::TokenGenerator near_end(UINT64_MAX - 1);
  EXPECT_EQ(near_end.next(), UINT64_MAX);
  EXPECT_EQ(near_end.next(), 1u);
}

}  // namespace
}  // namespace tessaron_curl_client::downloader::downloading_chunk
