// Multicast DNS messages by value (message.cpp): parsing a packet heard on the network into records, and building
// packets, with name compression both ways. No state, no sockets: whatever a packet holds is checked here before
// anything else of the library sees it.
#ifndef DNSSD_MDNS_MESSAGE_H
#define DNSSD_MDNS_MESSAGE_H

#include <glib.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dnssd_mdns
{

// --- the facts the codec's limits answer to ---

// A label is at most 63 bytes, a name at most 255 in wire form, its length bytes and the root's zero byte included
// (RFC 1035 §2.3.4).
constexpr size_t LABEL_MAX_BYTES = 63;
constexpr size_t NAME_MAX_BYTES = 255;
// No multicast DNS packet is larger, whatever the interface's MTU (RFC 6762 §17).
constexpr size_t MESSAGE_MAX_BYTES = 9000;
constexpr size_t HEADER_BYTES = 12;
// The MTU of an Ethernet link, and what an IP and a UDP header take of it: what a packet built for an interface of
// unknown MTU may fill.
constexpr size_t ETHERNET_MTU_BYTES = 1500;
constexpr size_t IPV4_HEADER_BYTES = 20;
constexpr size_t IPV6_HEADER_BYTES = 40;
constexpr size_t UDP_HEADER_BYTES = 8;
// The least every host can take: an IPv4 datagram of 576 bytes it must be able to reassemble, an IPv6 link's MTU of
// at least 1280 bytes. An interface that reports less (or 0, unknown) is given these.
constexpr size_t IPV4_MIN_REASSEMBLY_BYTES = 576;
constexpr size_t IPV6_MIN_MTU_BYTES = 1280;

// Record types the querier reads; a record of any other type is skipped by its length.
enum class RecordType : uint16_t { a = 1, ptr = 12, txt = 16, aaaa = 28, srv = 33, nsec = 47 };
constexpr uint16_t CLASS_IN = 1;
// The top bit of a record's class is the cache-flush bit (RFC 6762 §10.2), of a question's the unicast-response bit
// (§5.4); the class proper is the other 15.
constexpr uint16_t CLASS_TOP_BIT = 0x8000;
// The header's flags the codec reads and sets (RFC 1035 §4.1.1).
constexpr uint16_t FLAG_RESPONSE = 0x8000;      // QR
constexpr uint16_t FLAG_AUTHORITATIVE = 0x0400; // AA
constexpr uint16_t FLAG_TRUNCATED = 0x0200;     // TC
constexpr uint16_t FLAG_OPCODE_MASK = 0x7800;
constexpr uint16_t FLAG_RCODE_MASK = 0x000f;

// --- names ---

// A domain name in uncompressed wire form: length-prefixed labels and the root's zero byte ("\x03foo\x05local\x00"),
// every label 1..LABEL_MAX_BYTES, at most NAME_MAX_BYTES in all. Labels are bytes: a dot or a space inside an
// instance's label is part of it. The letters keep the case they were heard in; names are compared ASCII
// case-insensitively (RFC 6762 §16).
struct Name {
    std::string wire;
};
bool name_equal(const Name &a, const Name &b);
// Equal for names that name_equal calls equal; keyed per process, so that no peer can choose names that collide.
size_t name_hash(const Name &name);
// The same keyed hash over bytes as they are (TXT data, addresses).
size_t bytes_hash(std::string_view bytes);
// FALSE when a label is empty or too long, or the name too long.
gboolean name_from_labels(const std::vector<std::string_view> &labels, Name *out);
// The labels of a valid name, viewing its wire form.
std::vector<std::string_view> name_labels(const Name &name);

// --- records ---

struct Question {
    Name name;
    uint16_t type = 0;
    uint16_t qclass = CLASS_IN; // without the unicast-response bit
    bool unicast_response = false;
};

// One resource record of a type the querier reads. Only the members of its type are set.
struct Record {
    Name name;
    RecordType type = RecordType::a;
    uint16_t rclass = CLASS_IN; // without the cache-flush bit
    bool cache_flush = false;
    uint32_t ttl = 0;                            // seconds; 0 is a goodbye
    Name target;                                 // PTR: the instance; SRV: the host
    uint16_t priority = 0, weight = 0, port = 0; // SRV
    std::string txt;                             // TXT: the rdata as it came (length-prefixed strings)
    std::array<uint8_t, 16> address{};           // A: the first 4 bytes; AAAA: all 16
    Name next_name;                              // NSEC
    std::bitset<256> types;                      // NSEC: the types its first window lists
};
// Whether two records of the same name, type and class carry the same data, names in it compared as names are.
bool record_rdata_equal(const Record &a, const Record &b);

// --- messages ---

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers, authorities, additionals;
};

// Why a packet was refused.
enum class MessageError {
    too_long,       // over MESSAGE_MAX_BYTES
    truncated,      // a length, a count or a field runs past the packet's end
    bad_opcode,     // opcode other than 0
    bad_rcode,      // rcode other than 0
    bad_pointer,    // a compression pointer that does not point backwards to a label
    bad_name,       // an empty or too long label outside the root, a reserved label type, a name over NAME_MAX_BYTES
    bad_rdata,      // a known record whose data does not fit its type
    trailing_bytes, // bytes after the last record the header counts
};
GQuark message_error_quark(void);
#define DNSSD_MDNS_MESSAGE_ERROR (dnssd_mdns::message_error_quark())

// Reads a whole packet; FALSE with `error` set, and `message` left as it was, when any part of it is malformed.
gboolean message_parse(std::string_view packet, Message *message, GError **error);

// Builds one packet from `message`, names compressed against those before them in it (suffixes that match byte for
// byte, so every name keeps its case); FALSE when it would pass `limit` bytes (at most MESSAGE_MAX_BYTES), or when a
// name is not valid wire form or a record's data passes 65535 bytes.
gboolean message_build(const Message &message, size_t limit, std::string *packet);

// What a packet for an interface of `mtu` bytes may hold, over IPv4 or IPv6 (`ipv6`), at most MESSAGE_MAX_BYTES; an
// MTU below IPV4_MIN_REASSEMBLY_BYTES or IPV6_MIN_MTU_BYTES counts as that.
size_t message_size_limit(size_t mtu, bool ipv6);

// One question with the answers the querier already holds for it (RFC 6762 §7.1).
struct QueryQuestion {
    Question question;
    std::vector<Record> known_answers;
};
// Packs questions and their known answers into query packets of at most `limit` bytes each (RFC 6762 §7.2): a
// packet takes every question that fits, then as many of their known answers as fit; answers left over continue in
// packets without questions, and every packet that has a continuation has its TC bit set. Questions that did not fit
// start the next such series. A question whose known answers do not all fit is still asked. FALSE when one question
// alone, or one known answer alone with a header, cannot fit `limit`. Queries have ID 0 and no flag but TC; known
// answers keep their TTL and lose the cache-flush bit (RFC 6762 §10.2). `packets` is replaced, and untouched on
// failure.
gboolean query_build(const std::vector<QueryQuestion> &questions, size_t limit, std::vector<std::string> *packets);

} // namespace dnssd_mdns

#endif // DNSSD_MDNS_MESSAGE_H
