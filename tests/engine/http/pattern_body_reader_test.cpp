/*
 * Pulls an upload body chunk by chunk into a buffer, as a sender would, and compares each chunk
 * with the random payload that the body repeats. The fixture keeps the payload, the cancel flag
 * and the byte counter that its reader is built on, so a test can compare bytes, stop the reader
 * and read the count from outside. The cases cover where a pull splits, where the body ends, and
 * which stop condition wins when several hold.
 */
#include "engine/http/pattern_body_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

struct Reader {
    std::shared_ptr<const UploadPayload> payload = make_upload_payload();
    CancelFlag cancel;
    std::shared_ptr<ByteCounter> counter = std::make_shared<ByteCounter>(0);

    // The default deadline lies an hour ahead, so it cannot end a test that is only about the
    // bytes.
    PatternBodyReader make(std::uint64_t size, Instant deadline = Clock::now() + 1h)
    {
        return PatternBodyReader(payload, size, cancel, counter, deadline);
    }
};

TEST(PatternBodyReader, PayloadIsOneMebibyteOfFreshRandomBytes)
{
    const auto first = make_upload_payload();
    const auto second = make_upload_payload();
    ASSERT_EQ(first->size(), 1'048'576u);
    EXPECT_NE(*first, *second);
    // A stuck generator would leave long runs of zeros; 64 zero bytes in a row is beyond chance.
    const std::vector<std::byte> zeros(64);
    // A search that finds nothing returns the end of the range, so equality here means no such run
    // exists.
    EXPECT_EQ(std::search(first->begin(), first->end(), zeros.begin(), zeros.end()), first->end());
}

TEST(PatternBodyReader, PullsNeverCrossThePayloadEnd)
{
    Reader r;
    auto reader = r.make(2'000'000);
    std::vector<std::byte> buffer(40'000);
    // The 26 full pulls take 1,040,000 of the payload's 1,048,576 bytes. The next one has room for
    // 40,000 but gets the 8,576 left before the payload's end, and the one after starts again at
    // offset 0. The body's 2,000,000 bytes leave its own size out of play.
    for (int i = 0; i < 26; ++i) {
        auto got = reader.pull(buffer);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, 40'000u) << "pull " << i;
        EXPECT_EQ(std::memcmp(buffer.data(), r.payload->data() + i * 40'000, 40'000), 0);
    }
    auto tail = reader.pull(buffer);
    ASSERT_TRUE(tail);
    ASSERT_EQ(*tail, 8'576u);
    EXPECT_EQ(std::memcmp(buffer.data(), r.payload->data() + 1'040'000, 8'576), 0);
    auto wrapped = reader.pull(buffer);
    ASSERT_TRUE(wrapped);
    ASSERT_EQ(*wrapped, 40'000u);
    EXPECT_EQ(std::memcmp(buffer.data(), r.payload->data(), 40'000), 0);
    EXPECT_EQ(r.counter->load(), 26u * 40'000 + 8'576 + 40'000);
}

TEST(PatternBodyReader, ABodyIsThePayloadRepeatedAndEndsExactlyAtItsSize)
{
    struct Case {
        std::uint64_t size;
        std::size_t room;
    };
    const Case cases[] = {
        { 100'000, 1 << 20 },
        { 10'000'000, 100'000 }, // nine full payloads and 562,816 bytes
        { 10'000'000, 16'384 },
        { 0, 65'536 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.room);
        Reader r;
        auto reader = r.make(c.size);
        std::vector<std::byte> buffer(c.room);
        std::uint64_t total = 0;
        for (;;) {
            auto got = reader.pull(buffer);
            ASSERT_TRUE(got);
            if (*got == 0) break;
            // One pull gives at most 65,536 bytes, even in the first case, where the buffer has
            // room for 1 MiB.
            ASSERT_LE(*got, 65'536u);
            const std::uint64_t position = total % r.payload->size();
            // This must be fatal and come before the comparison, which would otherwise read beyond
            // the payload.
            ASSERT_LE(position + *got, r.payload->size());
            ASSERT_EQ(std::memcmp(buffer.data(), r.payload->data() + position, *got), 0);
            total += *got;
        }
        EXPECT_EQ(total, c.size);
        EXPECT_EQ(r.counter->load(), c.size);
        // The end is lasting: another pull gives 0 again, not an error or a new round of the
        // payload.
        auto after = reader.pull(buffer);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, 0u);
    }
}

TEST(PatternBodyReader, CancelAndDeadlineStopThePull)
{
    struct Case {
        const char* name;
        bool cancelled;
        bool past_deadline;
        std::uint64_t size;
        std::optional<std::string> failure; // none: the pull returns 0
    };
    // The cases fix the order of the checks: cancel first, then a complete body, then the
    // deadline. A body of size 0 is complete from the start, so it fails when cancelled but ends
    // normally when late.
    const Case cases[] = {
        { "cancelled", true, false, 1000, std::string(cancelled_text) },
        { "cancelled beats a complete body", true, false, 0, std::string(cancelled_text) },
        { "deadline passed", false, true, 1000, std::string(phase_duration_reached_text) },
        { "complete body after the deadline", false, true, 0, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        auto reader = r.make(c.size, c.past_deadline ? Clock::now() - 1ms : Clock::now() + 1h);
        // The flag is set after the reader was built, so the reader must see later changes to it.
        if (c.cancelled) r.cancel.set();
        std::vector<std::byte> buffer(1000);
        auto got = reader.pull(buffer);
        if (c.failure) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.failure);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, 0u);
        }
        EXPECT_EQ(r.counter->load(), 0u);
    }
}

} // namespace
} // namespace brisklane::engine
