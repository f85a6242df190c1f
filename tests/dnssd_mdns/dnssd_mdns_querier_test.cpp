// The querier's pure parts: the schedule of a question as a function of how often it was asked, the refresh points
// of a record, which heard packets the sockets admit, and the reverse names the device's responder is asked.
#include "own_name.h"
#include "querier.h"
#include "sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

namespace
{

using namespace dnssd_mdns;

// Query n is followed by a wait of 1000 ms times 2^(n-1), capped at 3600000. Query 12 gives
// 2048000; query 13 would give 4096000 and is capped. The counts 40 and 1000 check that the cap
// still holds where plain doubling would overflow 64 bits.
TEST(QuerySchedule, IntervalsStartAtASecondAndDoubleUpToAnHour)
{
    const struct {
        unsigned sent;
        gint64 interval_msec;
    } cases[] = {
        {1, 1000}, {2, 2000}, {3, 4000}, {12, 2048000}, {13, 3600000}, {40, 3600000}, {1000, 3600000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(query_interval_msec(c.sent), c.interval_msec) << "after query " << c.sent;
}

// Each step adds 5% of the TTL to a base of 80%, and jitter adds thousandths of the TTL on top.
// With a TTL of 120 s, step 3 is 114000 ms, and jitter 20 adds 2400 to make 116400. The result is
// an absolute time, so the moment of hearing is added too: 5000 + 3600000 = 3605000.
TEST(QuerySchedule, RecordsAreRefreshedAtEightyToNinetyFivePercentOfTheirTtl)
{
    const struct {
        gint64 heard_msec;
        guint32 ttl_sec;
        unsigned step, jitter_permille;
        gint64 at_msec;
    } cases[] = {
        {0, 120, 0, 0, 96000},   {0, 120, 1, 0, 102000},      {0, 120, 2, 0, 108000},       {0, 120, 3, 0, 114000},
        {0, 120, 3, 20, 116400}, {5000, 4500, 0, 0, 3605000}, {5000, 4500, 0, 20, 3695000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refresh_at_msec(c.heard_msec, c.ttl_sec, c.step, c.jitter_permille), c.at_msec)
            << "TTL " << c.ttl_sec << " step " << c.step << " jitter " << c.jitter_permille;
}

// The grid is 10 ms wide. A time already on it stays put, so 10 remains 10 while 11 moves to 20; a
// due time is never brought forward.
TEST(QuerySchedule, DueTimesRoundUpToTheGrid)
{
    const struct {
        gint64 at, rounded;
    } cases[] = {{0, 0}, {1, 10}, {10, 10}, {11, 20}, {1999, 2000}};
    for (const auto &c : cases)
        EXPECT_EQ(query_grid_msec(c.at), c.rounded) << c.at;
}

std::string header(uint16_t flags)
{
    std::string packet(HEADER_BYTES, '\0');
    // DNS sends its 16-bit flags high byte first, at offsets 2 and 3; the other header fields stay
    // zero.
    packet[2] = char(flags >> 8);
    packet[3] = char(flags & 0xff);
    return packet;
}

// Either an on-link source or a TTL of 255 is enough; a packet is off_link only when both fail,
// and an unknown TTL, given as -1, does not count as 255. Each of the last three rows passes that
// test, so its own defect alone decides the verdict.
TEST(PacketAdmission, OnlyResponsesFromAResponderOnTheLink)
{
    const struct {
        const char *what;
        std::string packet;
        uint16_t port;
        bool on_link;
        int ttl;
        Admission admission;
    } cases[] = {
        {"a response from the link", header(FLAG_RESPONSE | FLAG_AUTHORITATIVE), 5353, true, 255, Admission::accepted},
        {"from a routed source with TTL 255", header(FLAG_RESPONSE), 5353, false, 255, Admission::accepted},
        {"on-link with a lower TTL", header(FLAG_RESPONSE), 5353, true, 1, Admission::accepted},
        {"off-link with a lower TTL", header(FLAG_RESPONSE), 5353, false, 64, Admission::off_link},
        {"off-link with an unknown TTL", header(FLAG_RESPONSE), 5353, false, -1, Admission::off_link},
        {"a query", header(0), 5353, true, 255, Admission::not_response},
        {"a one-shot responder's port", header(FLAG_RESPONSE), 40000, true, 255, Admission::wrong_port},
        {"shorter than a header", header(FLAG_RESPONSE).substr(0, 11), 5353, true, 255, Admission::short_packet},
    };
    for (const auto &c : cases)
        EXPECT_EQ(packet_admission(c.packet, c.port, c.on_link, c.ttl), c.admission) << c.what;
}

TEST(OwnName, ReverseNamesOfBothFamilies)
{
    const struct {
        int family;
        const char *address, *reverse;
    } cases[] = {
        {AF_INET, "198.18.0.1", "1.0.18.198.in-addr.arpa"},
        {AF_INET6, "2001:db8::a1", "1.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
    };
    for (const auto &c : cases) {
        // Sized for IPv6; an IPv4 address fills only the first four bytes.
        uint8_t bytes[16] = {};
        ASSERT_EQ(inet_pton(c.family, c.address, bytes), 1);
        Name name;
        ASSERT_TRUE(own_name_reverse(c.family, bytes, &name)) << c.address;
        std::string text;
        // IPv4 yields one label per byte, IPv6 one per hex digit, both last first: a final byte of
        // a1 becomes "1.a".
        for (std::string_view label : name_labels(name))
            text += (text.empty() ? "" : ".") + std::string(label);
        EXPECT_EQ(text, c.reverse);
    }
    Name name;
    // The null address requires the family to be rejected before any byte is read.
    EXPECT_FALSE(own_name_reverse(AF_UNIX, nullptr, &name));
}

} // namespace
