// The locked byte queue: when the consumed prefix is dropped, emptiness, copying out, and one
// producer with one consumer on two threads; the buffer set's capacity.
#include "common/streamtest.h"

#include "sdk/core/bufferview.h"

#include <thread>

using namespace sarvik;
using namespace streamtest;

namespace {

TEST(DataBufferView, PrefixIsDroppedOnlyPastTheThreshold) {
    // consumeFirst is the most that can be consumed with the bytes left in place; one byte more
    // tips it. With 30,000 bytes, 19,900 consumed leaves the pointer at base + 19,900, and the
    // next byte brings it back to base with 10,099 left.
    struct Case {
        uint32_t size, consumeFirst;
        bool movedAfterOneMore;
    } cases[] = {
        {15000, 14998, false},   // small buffers never move
        {30000, 19900, true},    // 20,001 .. 200,000: past 19,900
        {250000, 199000, true},  // 200,001 .. 2,000,000: past 199,000
        {2500000, 1990000, true} // above: past 1,990,000
    };
    for (const auto &c : cases) {
        const Bytes data = randomBytes(c.size, c.size);
        DataBufferView view;
        ASSERT_TRUE(view.append(data.data(), c.size));
        // Taken after the only append, so a later change of address comes from consuming alone.
        const uint8_t *base = view.getUnconsumedData();
        view.consume(c.consumeFirst);
        EXPECT_EQ(view.getUnconsumedData(), base + c.consumeFirst) << c.size << ": not moved yet";
        view.consume(1);
        // At least one byte remains in each case (15,000 - 14,998 - 1 = 1), because a fully
        // consumed view would return a null pointer.
        const uint32_t left = c.size - c.consumeFirst - 1;
        ASSERT_EQ(view.getUnconsumedSize(), left);
        EXPECT_EQ(view.getUnconsumedData(), c.movedAfterOneMore ? base : base + c.consumeFirst + 1) << c.size;
        EXPECT_EQ(0, std::memcmp(view.getUnconsumedData(), data.data() + c.consumeFirst + 1, left));
        DataBuffer copy;
        ASSERT_TRUE(copy.appendView(view));
        EXPECT_EQ(toBytes(copy), Bytes(data.begin() + c.consumeFirst + 1, data.end()));
    }
}

TEST(DataBufferView, EmptyAndFullyConsumedViewsHaveNoData) {
    DataBufferView view;
    EXPECT_EQ(view.getUnconsumedData(), nullptr);
    EXPECT_EQ(view.getUnconsumedSize(), 0u);
    // A null pointer and a zero length are both accepted, and neither adds anything.
    EXPECT_TRUE(view.append(nullptr, 5));
    EXPECT_TRUE(view.append("x", 0));
    EXPECT_EQ(view.getUnconsumedData(), nullptr);
    DataBuffer out;
    EXPECT_TRUE(out.appendView(view));
    EXPECT_EQ(out.getSize(), 0u);

    ASSERT_TRUE(view.append("abc", 3));
    // Leaves "c" unconsumed, so the next append has to join on behind it.
    view.consume(2);
    ASSERT_TRUE(view.append("de", 2));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(view.getUnconsumedData()), view.getUnconsumedSize()), "cde");
    view.consume(3);
    EXPECT_EQ(view.getUnconsumedData(), nullptr);
    ASSERT_TRUE(view.append("fg", 2));
    view.consume(100); // more than is left
    EXPECT_EQ(view.getUnconsumedSize(), 0u);
    ASSERT_TRUE(view.append("hi", 2));
    view.clear();
    EXPECT_EQ(view.getUnconsumedData(), nullptr);
}

TEST(DataBufferView, OneProducerOneConsumer) {
    const Bytes data = randomBytes(3000000, 5);
    DataBufferView view;
    Bytes received;
    std::thread producer([&] {
        // Fixed seeds repeat the piece sizes on every run; only the interleaving of the threads
        // varies. Pieces of up to 9,000 bytes go in and up to 7,000 come out, so the boundaries do
        // not line up.
        std::mt19937 rng(1);
        for (size_t pos = 0; pos < data.size();) {
            const size_t n = std::min<size_t>(1 + rng() % 9000, data.size() - pos);
            ASSERT_TRUE(view.append(data.data() + pos, static_cast<uint32_t>(n)));
            pos += n;
        }
    });
    // The consumer takes what is there in one locked step per piece.
    std::mt19937 rng(2);
    while (received.size() < data.size()) {
        DataBuffer piece;
        {
            // Held over the size, the copy and the consume together: an append in between could
            // move the bytes that the pointer refers to.
            CritSecExitor hold(view);
            const uint32_t n = std::min<uint32_t>(view.getUnconsumedSize(), 1 + rng() % 7000);
            if (n) {
                EXPECT_TRUE(piece.append(view.getUnconsumedData(), n));
                view.consume(n);
            }
        }
        // Done after the lock is released, so the producer can go on. An empty piece adds nothing
        // and the loop asks again.
        received.insert(received.end(), piece.getData(), piece.getData() + piece.getSize());
    }
    // Joined before the thread object goes out of scope, since destroying a joinable std::thread
    // ends the program.
    producer.join();
    EXPECT_TRUE(received == data);
}

TEST(BufferSet, HoldsUpTo256Ranges) {
    _svBufferSet set;
    EXPECT_EQ(set.count, 0u);
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_TRUE(set.addRange("x", 1));
    // The 257th range is refused and must leave the count as it was.
    EXPECT_FALSE(set.addRange("x", 1));
    EXPECT_EQ(set.count, 256u);
}

} // namespace
