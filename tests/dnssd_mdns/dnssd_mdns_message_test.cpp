// The multicast DNS codec against hand-made packets and against its own: what it reads of each record type, what it
// refuses and why, and how it packs queries with their known answers.
#include "message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace dnssd_mdns;
using namespace std::string_literals;

// Packs in network order, high byte first: 631, or 0x0277, becomes 02 77. The braces make a string
// of these two characters, and the casts to char are needed because narrowing inside braces is an
// error.
std::string u16(uint16_t value)
{
    return {char(value >> 8), char(value & 0xff)};
}

// Sends the high half first, then the low: 120 becomes 00 00 00 78.
std::string u32(uint32_t value)
{
    return u16(uint16_t(value >> 16)) + u16(uint16_t(value & 0xffff));
}

// "foo.local" in wire form; labels of any bytes but dots.
std::string wire(std::string_view dotted)
{
    std::string out;
    while (!dotted.empty()) {
        // find gives npos when no dot is left, and the minimum turns that into the rest of the
        // string, the last label.
        const size_t dot = std::min(dotted.find('.'), dotted.size());
        out += char(dot);
        out += dotted.substr(0, dot);
        // The last label has no dot after it, so dot + 1 would be one past the end, which
        // remove_prefix does not allow.
        dotted.remove_prefix(std::min(dot + 1, dotted.size()));
    }
    // The root byte must be added as a character; the literal "\0" would count as an empty C
    // string and add nothing.
    return out + '\0';
}

// Fills the wire form directly, without the checks of name_from_labels, so a name made here is
// valid only if its text is.
Name name_of(std::string_view dotted)
{
    return Name{wire(dotted)};
}

// A compression pointer: the two top bits set, then a 14-bit offset counted from the first byte of
// the packet. Offset 12, just after the header, becomes c0 0c.
std::string pointer(uint16_t offset)
{
    return u16(uint16_t(0xc000 | offset));
}

// The 12 header bytes, with the counts of authorities and additionals left at zero. The counts are
// written as given, not checked against what follows, so a test can announce more than it sends.
std::string header(uint16_t flags, uint16_t questions, uint16_t answers)
{
    return u16(0x1234) + u16(flags) + u16(questions) + u16(answers) + u16(0) + u16(0);
}

// Takes the name already in wire form, so a caller can pass labels that end in a pointer instead
// of a root byte. Type and class add 4 bytes, which the pointer offsets in the tests count on.
std::string question_bytes(const std::string &name, uint16_t qclass = CLASS_IN)
{
    return name + u16(uint16_t(RecordType::ptr)) + u16(qclass);
}

// Between name and data lie 10 bytes: type 2, class 2, TTL 4 and data length 2. The length is
// taken from rdata itself, so data that is wrong for its type still has a consistent length, and
// the parser has to find the fault inside it.
std::string record_bytes(const std::string &name, uint16_t type, const std::string &rdata, uint16_t rclass = CLASS_IN)
{
    return name + u16(type) + u16(rclass) + u32(120) + u16(uint16_t(rdata.size())) + rdata;
}

// Turns a parse into one comparable value: nullopt for success, otherwise the error's code. It
// relies on message_parse setting the error whenever it returns false.
std::optional<MessageError> parse_error(std::string_view packet, Message *message)
{
    g_autoptr(GError) error = nullptr;
    if (message_parse(packet, message, &error))
        return std::nullopt;
    // The code is compared with itself, so what this really checks is the domain; only then does
    // the code mean a MessageError.
    EXPECT_TRUE(g_error_matches(error, DNSSD_MDNS_MESSAGE_ERROR, error->code)) << error->message;
    return MessageError(error->code);
}

// The class and the cache-flush bit stay at Record's defaults, so callers set the bit themselves
// where they need it.
Record record_of(const char *owner, RecordType type, uint32_t ttl = 120)
{
    Record record;
    record.name = name_of(owner);
    record.type = type;
    record.ttl = ttl;
    return record;
}

Record ptr_record(const char *owner, const char *target, uint32_t ttl = 4500)
{
    Record record = record_of(owner, RecordType::ptr, ttl);
    record.target = name_of(target);
    return record;
}

// Names compared byte for byte: building keeps every name's case.
void expect_records_equal(const Record &a, const Record &b)
{
    EXPECT_EQ(a.name.wire, b.name.wire);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.rclass, b.rclass);
    EXPECT_EQ(a.cache_flush, b.cache_flush);
    EXPECT_EQ(a.ttl, b.ttl);
    EXPECT_TRUE(record_rdata_equal(a, b));
    EXPECT_EQ(a.target.wire, b.target.wire);
    EXPECT_EQ(a.next_name.wire, b.next_name.wire);
}

void expect_sections_equal(const std::vector<Record> &a, const std::vector<Record> &b)
{
    // The assertion leaves this helper when the sizes differ, which keeps b[i] below within
    // bounds; the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        SCOPED_TRACE(i);
        expect_records_equal(a[i], b[i]);
    }
}

// A response with a record of every type the codec reads, names sharing suffixes (one only by its letters' case),
// and a question with the unicast-response bit.
Message full_response()
{
    Message message;
    message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    message.questions.push_back({name_of("_ipp._tcp.local"), uint16_t(RecordType::ptr), CLASS_IN, true});
    message.answers.push_back(ptr_record("_ipp._tcp.local", "Printer._ipp._tcp.local"));
    // The SRV and TXT owners differ in the case of one letter. A builder that pointed the second
    // at the first would give back "Printer" for "printer", and the byte comparison would fail.
    Record srv = record_of("Printer._ipp._tcp.local", RecordType::srv);
    srv.cache_flush = true;
    srv.priority = 1, srv.weight = 2, srv.port = 631;
    srv.target = name_of("host.local");
    Record txt = record_of("printer._ipp._tcp.local", RecordType::txt);
    txt.txt = "\x05rp=q1\x06note=x";
    Record a = record_of("host.local", RecordType::a);
    // An IPv4 address takes the first four of the 16 bytes and leaves the others zero.
    a.address = {192, 168, 1, 20};
    Record aaaa = record_of("host.local", RecordType::aaaa);
    aaaa.address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    Record nsec = record_of("host.local", RecordType::nsec);
    nsec.cache_flush = true;
    nsec.next_name = name_of("host.local");
    // The bits are record type numbers: 1 is A and 28 is AAAA, the two address types this host has
    // here.
    nsec.types.set(1).set(28);
    message.answers.insert(message.answers.end(), {srv, txt});
    message.authorities.push_back(a);
    message.additionals.insert(message.additionals.end(), {aaaa, nsec});
    return message;
}

TEST(MessageRoundTrip, BuiltPacketParsesToTheSameMessageWithEverySuffixWrittenOnce)
{
    const Message message = full_response();
    std::string packet;
    ASSERT_TRUE(message_build(message, MESSAGE_MAX_BYTES, &packet));
    // The first and last places found are the same when the label, with its length byte, is
    // written once. A label missing altogether would pass too, npos on both sides, but then the
    // names compared below would differ.
    EXPECT_EQ(packet.find("\x05local"), packet.rfind("\x05local"));
    EXPECT_EQ(packet.find("\x04host"), packet.rfind("\x04host"));

    Message parsed;
    ASSERT_EQ(parse_error(packet, &parsed), std::nullopt);
    EXPECT_EQ(parsed.flags, message.flags);
    ASSERT_EQ(parsed.questions.size(), 1u);
    EXPECT_EQ(parsed.questions[0].name.wire, message.questions[0].name.wire);
    EXPECT_EQ(parsed.questions[0].unicast_response, true);
    expect_sections_equal(parsed.answers, message.answers);
    expect_sections_equal(parsed.authorities, message.authorities);
    expect_sections_equal(parsed.additionals, message.additionals);
}

TEST(MessageRoundTrip, BuildRefusesWhatItCannotWriteWhole)
{
    // The marker text shows that a refused build leaves the output string alone; it is checked
    // once, after all three refusals.
    std::string packet = "kept";
    EXPECT_FALSE(message_build(Message(), HEADER_BYTES - 1, &packet));
    Message message = full_response();
    EXPECT_FALSE(message_build(message, 100, &packet)); // over the limit
    // The literal is split because f is a hex digit: "\x03foo" would read as the byte 0x3f and
    // "oo".
    message.answers[0].target = Name{"\x03"
                                     "foo"}; // no root byte
    EXPECT_FALSE(message_build(message, MESSAGE_MAX_BYTES, &packet));
    EXPECT_EQ(packet, "kept");
}

TEST(MessageParse, EveryCutOfAGoodPacketIsRefusedAndLeavesTheMessage)
{
    std::string packet;
    ASSERT_TRUE(message_build(full_response(), MESSAGE_MAX_BYTES, &packet));
    // Runs from the empty packet to one byte short of the whole. The header's counts still promise
    // all the records, so no prefix is a complete message.
    for (size_t length = 0; length < packet.size(); length++) {
        SCOPED_TRACE(length);
        Message message;
        // A value of its own to recognise: if the parser wrote the ID before finding the cut, it
        // would no longer be 77.
        message.id = 77;
        const std::optional<MessageError> error = parse_error(std::string_view(packet).substr(0, length), &message);
        EXPECT_NE(error, std::nullopt);
        EXPECT_EQ(message.id, 77);
    }
}

// A packet and what parsing it gives: an error, or the name of its last question.
struct PacketCase {
    const char *what;
    std::string packet;
    std::optional<MessageError> error;
    std::string last_name;
};

void expect_packet_cases(const std::vector<PacketCase> &cases)
{
    for (const PacketCase &c : cases) {
        SCOPED_TRACE(c.what);
        Message message;
        EXPECT_EQ(parse_error(c.packet, &message), c.error);
        // An empty last_name means the name is not checked, as in cases with answers only. The
        // assertion guards back(), which must not be called on an empty vector.
        if (!c.error && !c.last_name.empty()) {
            ASSERT_FALSE(message.questions.empty());
            EXPECT_EQ(message.questions.back().name.wire, c.last_name);
        }
    }
}

TEST(MessageParse, NamesDecompressOnlyThroughPointersBackToLabelsWithinBounds)
{
    // Each label costs its length plus one byte. Three of 63 and one of 61 make 3 * 64 + 62 + 1 =
    // 255, the longest name allowed; one more byte makes 256. With a last label of 59 the name is
    // 253 bytes, leaving room for a label of one byte in front but not of two.
    const std::string label63(63, 'a'), label61(61, 'b'), label59(59, 'c');
    const std::string name255 = wire(label63 + "." + label63 + "." + label63 + "." + label61);
    const std::string name256 = wire(label63 + "." + label63 + "." + label63 + "." + label61 + "x");
    const std::string name253 = wire(label63 + "." + label63 + "." + label63 + "." + label59);
    const std::string foo = wire("foo.local");
    // The pointer offsets follow from the layout. The first name starts at 12, its "local" at 16,
    // and its question ends at 27. There "bar" takes 4 bytes, so its pointer sits at 31, and a
    // later pointer to 31 goes on to 16. In the forward case a pointer and 4 bytes follow the
    // header, so the second name starts at 18. Literals such as "\x03" "bar" are split because
    // their next letter is a hex digit.
    expect_packet_cases({
        {"a name compressed to the suffix of an earlier one",
         header(0, 2, 0) + question_bytes(foo) +
             question_bytes("\x03"
                            "bar" +
                            pointer(16)),
         std::nullopt, wire("bar.local")},
        {"a pointer to a pointer before it",
         header(0, 3, 0) + question_bytes(foo) +
             question_bytes("\x03"
                            "bar" +
                            pointer(16)) +
             question_bytes(pointer(31)),
         std::nullopt, wire("local")},
        {"a pointer to itself", header(0, 1, 0) + question_bytes(pointer(12)), MessageError::bad_pointer, ""},
        {"a pointer back into its own name: a loop",
         header(0, 1, 0) + question_bytes("\x01"
                                          "a" +
                                          pointer(12)),
         MessageError::bad_pointer, ""},
        {"a pointer forward", header(0, 2, 0) + question_bytes(pointer(18)) + question_bytes(foo),
         MessageError::bad_pointer, ""},
        {"a pointer into the header", header(0, 1, 0) + question_bytes(pointer(4)), MessageError::bad_pointer, ""},
        {"a label of 63 bytes", header(0, 1, 0) + question_bytes(wire(label63 + ".local")), std::nullopt,
         wire(label63 + ".local")},
        {"a label of 64 bytes", header(0, 1, 0) + question_bytes(wire(label63 + "a.local")), MessageError::bad_name,
         ""},
        {"the reserved label type 0x80",
         header(0, 1, 0) + question_bytes("\x81"
                                          "a" +
                                          wire("local")),
         MessageError::bad_name, ""},
        {"a name of 255 bytes", header(0, 1, 0) + question_bytes(name255), std::nullopt, name255},
        {"a name of 256 bytes", header(0, 1, 0) + question_bytes(name256), MessageError::bad_name, ""},
        {"a name of 255 bytes once decompressed",
         header(0, 2, 0) + question_bytes(name253) +
             question_bytes("\x01"
                            "x" +
                            pointer(12)),
         std::nullopt,
         "\x01"
         "x" +
             name253},
        {"a name of 256 bytes once decompressed",
         header(0, 2, 0) + question_bytes(name253) +
             question_bytes("\x02"
                            "xy" +
                            pointer(12)),
         MessageError::bad_name, ""},
    });
}

TEST(MessageParse, HeaderRules)
{
    const std::string answer = record_bytes(wire("host.local"), uint16_t(RecordType::a), "\x0a\x00\x00\x01"s);
    // Sized to make the packet exactly 9000 bytes: 12 of header, 9 of name, 10 of fixed fields and
    // 8969 of data. Type 99 is not read, so the zeros in it do not matter.
    const std::string big_skipped = record_bytes(wire("x.local"), 99, std::string(9000 - 12 - 9 - 10, '\0'));
    // The opcode lies in bits 11 to 14 of the flags, so 0x0800 is opcode 1 and 0x7800 is 15; the
    // rcode is the low four bits. In the case with 65535 questions, the 8 zero bytes hold one
    // question of 5 bytes, a root name with type and class, and only 3 bytes of the next.
    expect_packet_cases({
        {"any ID and a response's flags", header(FLAG_RESPONSE | FLAG_AUTHORITATIVE, 0, 1) + answer, std::nullopt, ""},
        {"opcode 1", header(0x0800, 0, 1) + answer, MessageError::bad_opcode, ""},
        {"opcode 15", header(0x7800, 0, 1) + answer, MessageError::bad_opcode, ""},
        {"rcode 3", header(FLAG_RESPONSE | 3, 0, 1) + answer, MessageError::bad_rcode, ""},
        {"9000 bytes", header(FLAG_RESPONSE, 0, 1) + big_skipped, std::nullopt, ""},
        {"9001 bytes", header(FLAG_RESPONSE, 0, 1) + big_skipped + '\0', MessageError::too_long, ""},
        {"65535 questions in 20 bytes", header(0, 0xffff, 0) + std::string(8, '\0'), MessageError::truncated, ""},
        {"a byte after the last record", header(FLAG_RESPONSE, 0, 1) + answer + '\0', MessageError::trailing_bytes, ""},
    });
}

TEST(MessageParse, ClassTopBitsComeOffIntoTheirOwnMembers)
{
    // In a question the top bit of the class asks for a unicast response, in a record it is the
    // cache-flush bit. 0x8001 must therefore read as class 1 with the bit set, while 0x00ff has no
    // top bit and stays whole; the parser keeps a record of that class instead of dropping it.
    const std::string packet = header(FLAG_RESPONSE, 2, 2) + question_bytes(wire("a.local"), 0x8001) +
                               question_bytes(wire("b.local"), 0x0001) +
                               record_bytes(wire("a.local"), uint16_t(RecordType::a), "1234", 0x8001) +
                               record_bytes(wire("b.local"), uint16_t(RecordType::a), "1234", 0x00ff);
    Message message;
    ASSERT_EQ(parse_error(packet, &message), std::nullopt);
    EXPECT_EQ(message.questions[0].unicast_response, true);
    EXPECT_EQ(message.questions[0].qclass, CLASS_IN);
    EXPECT_EQ(message.questions[1].unicast_response, false);
    EXPECT_EQ(message.answers[0].cache_flush, true);
    EXPECT_EQ(message.answers[0].rclass, CLASS_IN);
    EXPECT_EQ(message.answers[1].cache_flush, false);
    EXPECT_EQ(message.answers[1].rclass, 0x00ff);
}

// One answer of `type` owned by "host.local" at offset 12, its data `rdata`; `check` sees what was read.
struct RecordCase {
    const char *what;
    uint16_t type;
    std::string rdata;
    std::optional<MessageError> error;
    std::function<void(const std::vector<Record> &)> check;
};

// The assertion keeps check from running on an empty vector, so a record wrongly skipped shows up
// as a failed size, not as a bad read.
void expect_one(const std::vector<Record> &answers, const std::function<void(const Record &)> &check)
{
    ASSERT_EQ(answers.size(), 1u);
    check(answers[0]);
}

TEST(MessageParse, ReadsEachRecordTypeAndRefusesDataThatDoesNotFitIt)
{
    // The owner's name follows the 12-byte header, so this pointer stands for "host.local" in the
    // data of the cases below.
    const std::string host = pointer(12);
    const auto ptr = uint16_t(RecordType::ptr), srv = uint16_t(RecordType::srv), txt = uint16_t(RecordType::txt);
    const auto a = uint16_t(RecordType::a), aaaa = uint16_t(RecordType::aaaa), nsec = uint16_t(RecordType::nsec);
    // The s suffix keeps the zero bytes; as a plain C string this would end after fe 80.
    const std::string v6 = "\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01"s;
    // A case ends in one of three ways: read, refused with bad_rdata, or accepted with the record
    // left out. In an NSEC bitmap the top bit of a window's first byte is type 0. The five bytes
    // 40 00 80 08 40 thus give 1, then 2 * 8 + 0 = 16, 3 * 8 + 4 = 28 and 4 * 8 + 1 = 33. The data
    // of the type 99 case looks like a pointer beyond the packet, which must not be followed.
    const RecordCase cases[] = {
        {"PTR, its name compressed", ptr, "\x07printer" + host, std::nullopt,
         [](auto &r) { expect_one(r, [](auto &x) { EXPECT_EQ(x.target.wire, wire("printer.host.local")); }); }},
        {"PTR with a byte after its name", ptr, host + '\0', MessageError::bad_rdata, nullptr},
        {"PTR whose name runs past its data", ptr, "\x07printer", MessageError::bad_rdata, nullptr},
        {"SRV", srv, u16(1) + u16(2) + u16(631) + host, std::nullopt,
         [](auto &r) {
             expect_one(r, [](auto &x) {
                 EXPECT_EQ(x.priority, 1);
                 EXPECT_EQ(x.weight, 2);
                 EXPECT_EQ(x.port, 631);
                 EXPECT_EQ(x.target.wire, wire("host.local"));
             });
         }},
        {"SRV without its target", srv, u16(1) + u16(2) + u16(631), MessageError::bad_rdata, nullptr},
        {"TXT", txt, "\x05rp=q1\x01x", std::nullopt,
         [](auto &r) { expect_one(r, [](auto &x) { EXPECT_EQ(x.txt, "\x05rp=q1\x01x"); }); }},
        {"TXT of no bytes", txt, "", std::nullopt,
         [](auto &r) { expect_one(r, [](auto &x) { EXPECT_EQ(x.txt, ""); }); }},
        {"TXT whose string runs past its data", txt, "\x05rp", MessageError::bad_rdata, nullptr},
        {"A", a, "\x0a\x00\x00\x01"s, std::nullopt,
         [](auto &r) { expect_one(r, [](auto &x) {
                           EXPECT_EQ(x.address, (std::array<uint8_t, 16>{10, 0, 0, 1}));
                       }); }},
        {"A of 5 bytes", a, "12345", MessageError::bad_rdata, nullptr},
        {"AAAA", aaaa, v6, std::nullopt,
         [](auto &r) {
             expect_one(r, [](auto &x) {
                 EXPECT_EQ(x.address, (std::array<uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
             });
         }},
        {"AAAA of 4 bytes", aaaa, "1234", MessageError::bad_rdata, nullptr},
        // Types 1, 16, 28 and 33 in window 0; window 1's type 256 is not the querier's.
        {"NSEC with two windows", nsec, host + "\x00\x05\x40\x00\x80\x08\x40\x01\x01\x80"s, std::nullopt,
         [](auto &r) {
             expect_one(r, [](auto &x) {
                 EXPECT_EQ(x.next_name.wire, wire("host.local"));
                 EXPECT_EQ(x.types, std::bitset<256>().set(1).set(16).set(28).set(33));
             });
         }},
        // A bitmap that breaks its rules passes the record over; its name must still read.
        {"NSEC window of 0 bytes, skipped", nsec, host + "\x00\x00"s, std::nullopt,
         [](auto &r) { EXPECT_TRUE(r.empty()); }},
        {"NSEC window of 0 bytes, then window 0 again, skipped", nsec, host + "\x00\x00\x00\x04\x00\x00\x00\x08"s,
         std::nullopt, [](auto &r) { EXPECT_TRUE(r.empty()); }},
        {"NSEC window of 33 bytes, skipped", nsec, host + "\x00\x21"s + std::string(33, '\x01'), std::nullopt,
         [](auto &r) { EXPECT_TRUE(r.empty()); }},
        {"NSEC windows out of order, skipped", nsec, host + "\x01\x01\x80\x00\x01\x40"s, std::nullopt,
         [](auto &r) { EXPECT_TRUE(r.empty()); }},
        {"NSEC window past its data, skipped", nsec, host + "\x00\x04\x40"s, std::nullopt,
         [](auto &r) { EXPECT_TRUE(r.empty()); }},
        {"NSEC whose next name runs past its data", nsec, "\x04host"s, MessageError::bad_rdata, nullptr},
        {"a type the querier does not read, skipped", 99, "\xc0\xff\x00"s, std::nullopt,
         [](auto &r) { EXPECT_TRUE(r.empty()); }},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The record is the last thing in the packet, so data that breaks off also ends the
        // packet; the error expected is still bad_rdata, not truncated.
        const std::string packet = header(FLAG_RESPONSE, 0, 1) + record_bytes(wire("host.local"), c.type, c.rdata);
        Message message;
        EXPECT_EQ(parse_error(packet, &message), c.error);
        // Refused cases carry a null check, and calling an empty std::function would throw.
        if (c.check)
            c.check(message.answers);
    }
}

TEST(Names, CompareAsciiLettersCaseInsensitivelyAndOtherBytesAsTheyAre)
{
    struct NameCase {
        const char *a, *b;
        bool equal;
    };
    const NameCase cases[] = {
        {"Printer._IPP._tcp.local", "printer._ipp._TCP.LOCAL", true},
        {"printer.local", "printer2.local", false},
        {"printer.local", "printer.local.x", false},
        {"a[.local", "a{.local", false},               // 0x5b and 0x7b: not letters
        {"\xc9t\xe9.local", "\xe9t\xc9.local", false}, // Latin-1 letters' bytes compared as they are
        {"caf\xc3\xa9.local", "CAF\xc3\xa9.local", true},
        {"1~.local", "2].local", false}, // alike under an unkeyed multiply-and-add hash: 49 * 33 + 126 = 50 * 33 + 93
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(name_equal(name_of(c.a), name_of(c.b)), c.equal);
        // Names that compare equal must hash alike, or a hash table would miss them. Unequal names
        // may in principle collide; that these pairs do not is what the test asks of the hash.
        if (c.equal)
            EXPECT_EQ(name_hash(name_of(c.a)), name_hash(name_of(c.b)));
        else
            EXPECT_NE(name_hash(name_of(c.a)), name_hash(name_of(c.b)));
    }
}

TEST(Names, FromLabelsKeepsTheBounds)
{
    const std::string label63(63, 'a'), label61(61, 'b');
    Name name;
    // 3 * 64 + 62 + 1 = 255 bytes, just within the bound; the extra letter in the refused call
    // below makes 256.
    EXPECT_TRUE(name_from_labels({label63, label63, label63, label61}, &name));
    EXPECT_EQ(name.wire.size(), NAME_MAX_BYTES);
    EXPECT_EQ(name_labels(name), (std::vector<std::string_view>{label63, label63, label63, label61}));
    EXPECT_FALSE(name_from_labels({label63, label63, label63, label61 + "b"}, &name));
    EXPECT_FALSE(name_from_labels({label63 + "a"}, &name));
    // An empty label would be written as a zero length byte, which is the root and would end the
    // name after "a".
    EXPECT_FALSE(name_from_labels({"a", "", "local"}, &name));
    // No labels at all is valid and gives the root name, a single zero byte.
    EXPECT_TRUE(name_from_labels({}, &name));
    EXPECT_EQ(name.wire, std::string(1, '\0'));
}

TEST(MessageSizeLimit, TakesTheHeadersOffTheMtuWithinBounds)
{
    struct LimitCase {
        size_t mtu;
        bool ipv6;
        size_t limit;
    };
    // The IP header takes 20 bytes, or 40 for IPv6, and UDP 8: 1500 - 28 = 1472 and 1500 - 48 =
    // 1452. 9216 - 28 = 9188 is cut to 9000. An MTU that is unknown or too small counts as the
    // least of its protocol: 576 - 28 = 548 and 1280 - 48 = 1232.
    const LimitCase cases[] = {
        {1500, false, 1472}, {1500, true, 1452}, {9216, false, 9000}, {0, false, 548}, {100, true, 1232},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.mtu);
        EXPECT_EQ(message_size_limit(c.mtu, c.ipv6), c.limit);
    }
}

// The packets of query_build, parsed, against the series rule: every packet within `limit`, ID 0 and no flag but
// TC; a packet with questions starts a series and follows a packet without TC, a packet without questions continues
// one and follows a packet with TC, the last has no TC; every question asked once, in order; every known answer sent
// once, in the series of its question, with its TTL and without the cache-flush bit.
void expect_series(const std::vector<QueryQuestion> &questions, const std::vector<std::string> &packets, size_t limit)
{
    size_t asked = 0, series_first = 0, series_end = 0; // the questions of the current series
    std::vector<Record> expected, sent;                 // the current series' known answers
    bool previous_tc = false;
    for (size_t i = 0; i < packets.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_LE(packets[i].size(), limit);
        Message message;
        ASSERT_EQ(parse_error(packets[i], &message), std::nullopt);
        EXPECT_EQ(message.id, 0);
        EXPECT_EQ(message.flags & ~FLAG_TRUNCATED, 0);
        const bool tc = (message.flags & FLAG_TRUNCATED) != 0;
        // Ties each packet to the one before it. previous_tc starts false, so the first packet
        // must have questions.
        EXPECT_EQ(message.questions.empty(), previous_tc);
        if (!message.questions.empty()) {
            // Questions mean that the series before is complete, so its answers are compared now,
            // before the state is reset. For the first packet both lists are empty.
            expect_sections_equal(sent, expected);
            series_first = asked;
            sent.clear();
        }
        for (const Question &question : message.questions) {
            // Stops before questions[asked] would be read past the end if a packet asks more than
            // was given.
            ASSERT_LT(asked, questions.size());
            EXPECT_EQ(question.name.wire, questions[asked].question.name.wire);
            EXPECT_EQ(question.unicast_response, questions[asked].question.unicast_response);
            asked++;
        }
        series_end = asked;
        // Built afresh for every packet. In a continuation asked has not moved, so the range and
        // the list stay the same while sent keeps growing.
        expected.clear();
        for (size_t q = series_first; q < series_end; q++)
            for (Record answer : questions[q].known_answers) {
                answer.cache_flush = false;
                expected.push_back(answer);
            }
        sent.insert(sent.end(), message.answers.begin(), message.answers.end());
        previous_tc = tc;
    }
    EXPECT_FALSE(previous_tc);
    EXPECT_EQ(asked, questions.size());
    // No later packet triggers the comparison for the last series, so it is made here.
    expect_sections_equal(sent, expected);
}

std::vector<Record> printers(const char *type, int count)
{
    std::vector<Record> records;
    for (int i = 0; i < count; i++) {
        const std::string target = "A printer with a longish name " + std::to_string(i) + "." + type;
        // Each TTL is different, so an answer that takes another's place is noticed. The
        // cache-flush bit is set on purpose, to show that query_build takes it off.
        Record record = ptr_record(type, target.c_str(), uint32_t(3000 + i));
        record.cache_flush = true;
        records.push_back(record);
    }
    return records;
}

TEST(QueryBuild, KnownAnswersContinueInPacketsWithoutQuestions)
{
    constexpr size_t LIMIT = 512;
    // With names compressed an answer takes 46 bytes, or 47 from number 10 on. The first packet
    // spends 33 on header and question and has room for 10 answers. The second must write the
    // type's name out again and also holds 10, which leaves 5 for the third.
    QueryQuestion question{{name_of("_ipp._tcp.local"), uint16_t(RecordType::ptr), CLASS_IN, true},
                           printers("_ipp._tcp.local", 25)};
    std::vector<std::string> packets;
    ASSERT_TRUE(query_build({question}, LIMIT, &packets));
    ASSERT_EQ(packets.size(), 3u);
    expect_series({question}, packets, LIMIT);
}

// Six browses nearly fill the first packet: the SRV question for an instance the first browse already knows does not
// fit, but that browse's first known answer, which names the instance, does. The question's name, tried and taken
// back, must leave nothing that answer could point to.
TEST(QueryBuild, QuestionsThatDoNotFitStartANewSeries)
{
    // The header and first browse take 12 + 80 bytes and the five others 70 each, 442 in all. The
    // 28 bytes left are too few for the SRV question, which needs 32 for its instance label, 2 for
    // a pointer and 4 for type and class.
    constexpr size_t LIMIT = 470;
    std::vector<QueryQuestion> questions;
    for (int i = 0; i < 6; i++) {
        const std::string type = "_" + std::string(LABEL_MAX_BYTES - 1, char('a' + i)) + "._tcp.local";
        // The counts run 4, 2, 0, 4, 2, 0, so browses without known answers stand between others
        // that have some.
        questions.push_back({{name_of(type), uint16_t(RecordType::ptr)}, printers(type.c_str(), 4 - i % 3 * 2)});
    }
    // Browses 0 and 3 each have four known answers, so element 0 exists. The name is copied into
    // the new question before push_back can move the vector's storage.
    for (int i : {0, 3})
        questions.push_back({{questions[i].known_answers[0].target, uint16_t(RecordType::srv)}, {}});
    std::vector<std::string> packets;
    ASSERT_TRUE(query_build(questions, LIMIT, &packets));
    size_t with_questions = 0;
    for (const std::string &packet : packets)
        with_questions += packet[5] != 0;
    EXPECT_EQ(with_questions, 2u);
    // The twelve known answers do not all fit beside the questions, so some packets must be
    // continuations.
    EXPECT_GT(packets.size(), with_questions);
    expect_series(questions, packets, LIMIT);
}

TEST(QueryBuild, RefusesWhatCannotFitAPacketAlone)
{
    QueryQuestion small{{name_of("a.local"), uint16_t(RecordType::ptr)}, {}};
    QueryQuestion long_answer = small;
    Record txt = record_of("a.local", RecordType::txt);
    // The string carries its own length byte, 100, so the data is valid TXT. Its 101 bytes alone
    // exceed the limit of 100 used below, and a record cannot be split between packets.
    txt.txt = std::string(1, char(100)) + std::string(100, 'x');
    long_answer.known_answers.push_back(txt);
    std::vector<std::string> packets = {"kept"};
    EXPECT_TRUE(query_build({small}, 40, &packets));
    // The query takes 12 + 9 + 4 = 25 bytes, so it fits in 40 and not in 20. One packet, not two,
    // shows that success replaces what the vector held.
    EXPECT_EQ(packets.size(), 1u);
    packets = {"kept"};
    EXPECT_FALSE(query_build({small}, 20, &packets));
    EXPECT_FALSE(query_build({long_answer}, 100, &packets));
    EXPECT_EQ(packets, std::vector<std::string>{"kept"});
}

} // namespace
