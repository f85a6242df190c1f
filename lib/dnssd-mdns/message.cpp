// The multicast DNS codec: packets heard on the network read into records through a checked cursor, and packets
// built with names compressed against those already written. Nothing here keeps state between calls.
//
// Reading refuses the whole packet at its first malformed part: a record half read, or read from bytes its sender
// meant as something else, would reach the cache as if the network had said it.
#include "message.h"

#include <algorithm>
#include <cstdarg>
#include <unordered_map>

namespace
{

using namespace dnssd_mdns;

// The smallest wire form of a question (the root's one byte, type, class) and of a record (the root, type, class,
// TTL, rdlength): what each count in the header promises at the least, checked before anything is sized by it.
constexpr size_t QUESTION_MIN_BYTES = 1 + 2 + 2;
constexpr size_t RECORD_MIN_BYTES = 1 + 2 + 2 + 4 + 2;
// A compression pointer: its two top bits set, and 14 bits of offset (RFC 1035 §4.1.4). The other two label types
// (0x40, 0x80) are reserved or obsolete; no multicast DNS sender uses them.
constexpr uint8_t LABEL_TYPE_MASK = 0xc0;
constexpr uint8_t LABEL_TYPE_POINTER = 0xc0;
constexpr size_t POINTER_OFFSET_LIMIT = 0x4000;
// An NSEC type bitmap's window: its number, its length of 1..32 bytes, and one bit per type (RFC 4034 §4.1.2).
constexpr size_t NSEC_WINDOW_MAX_BYTES = 32;
constexpr size_t RDATA_MAX_BYTES = 0xffff;
constexpr size_t SECTION_MAX_COUNT = 0xffff;

gboolean refuse(GError **error, MessageError code, const char *format, ...) G_GNUC_PRINTF(3, 4);
gboolean refuse(GError **error, MessageError code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_propagate_error(error, g_error_new_valist(DNSSD_MDNS_MESSAGE_ERROR, int(code), format, args));
    va_end(args);
    return FALSE;
}

// --- reading ---

// A cursor over the packet. Inside a record's data the cursor ends at the data's end, and running past it is the
// data's fault, not the packet's.
struct Reader {
    std::string_view packet;
    size_t pos = 0;
    MessageError overrun = MessageError::truncated;
};

gboolean take_bytes(Reader *reader, size_t count, std::string_view *out, GError **error)
{
    if (reader->packet.size() - reader->pos < count)
        return refuse(error, reader->overrun, "%zu bytes at offset %zu run past the end at %zu", count, reader->pos,
                      reader->packet.size());
    *out = reader->packet.substr(reader->pos, count);
    reader->pos += count;
    return TRUE;
}

gboolean read_u8(Reader *reader, uint8_t *out, GError **error)
{
    std::string_view bytes;
    if (!take_bytes(reader, 1, &bytes, error))
        return FALSE;
    *out = uint8_t(bytes[0]);
    return TRUE;
}

gboolean read_u16(Reader *reader, uint16_t *out, GError **error)
{
    std::string_view bytes;
    if (!take_bytes(reader, 2, &bytes, error))
        return FALSE;
    *out = uint16_t(uint8_t(bytes[0]) << 8 | uint8_t(bytes[1]));
    return TRUE;
}

gboolean read_u32(Reader *reader, uint32_t *out, GError **error)
{
    uint16_t high = 0, low = 0;
    if (!read_u16(reader, &high, error) || !read_u16(reader, &low, error))
        return FALSE;
    *out = uint32_t(high) << 16 | low;
    return TRUE;
}

// A name, its pointers followed. Each pointer must point before the run of labels it ends (the name's own start
// for its first pointer): the offsets strictly decrease, so no chain of pointers can loop, and none can point
// forward into what is not read yet. The cursor moves past the name's bytes where it stands, not past its pointers'
// targets.
gboolean read_name(Reader *reader, Name *out, GError **error)
{
    Reader labels{reader->packet, reader->pos, reader->overrun};
    size_t run_start = reader->pos;
    size_t end = 0; // where the name ends in place, once a pointer was followed
    std::string wire;
    for (;;) {
        uint8_t length = 0;
        if (!read_u8(&labels, &length, error))
            return FALSE;
        if ((length & LABEL_TYPE_MASK) == LABEL_TYPE_POINTER) {
            uint8_t low = 0;
            if (!read_u8(&labels, &low, error))
                return FALSE;
            const size_t target = size_t(length & ~LABEL_TYPE_MASK) << 8 | low;
            if (target >= run_start || target < HEADER_BYTES)
                return refuse(error, MessageError::bad_pointer,
                              "a pointer at offset %zu to offset %zu, not to a label before %zu", labels.pos - 2,
                              target, run_start);
            if (end == 0)
                end = labels.pos;
            run_start = labels.pos = target;
            continue;
        }
        if ((length & LABEL_TYPE_MASK) != 0)
            return refuse(error, MessageError::bad_name, "a label of the reserved type 0x%02x at offset %zu",
                          length & LABEL_TYPE_MASK, labels.pos - 1);
        wire.push_back(char(length));
        if (length == 0)
            break;
        std::string_view label;
        if (!take_bytes(&labels, length, &label, error))
            return FALSE;
        wire.append(label);
        if (wire.size() + 1 > NAME_MAX_BYTES) // the root's byte is still to come
            return refuse(error, MessageError::bad_name, "a name longer than %zu bytes at offset %zu", NAME_MAX_BYTES,
                          reader->pos);
    }
    reader->pos = end != 0 ? end : labels.pos;
    out->wire = std::move(wire);
    return TRUE;
}

gboolean read_question(Reader *reader, Question *out, GError **error)
{
    uint16_t qclass = 0;
    if (!read_name(reader, &out->name, error) || !read_u16(reader, &out->type, error) ||
        !read_u16(reader, &qclass, error))
        return FALSE;
    out->qclass = qclass & ~CLASS_TOP_BIT;
    out->unicast_response = (qclass & CLASS_TOP_BIT) != 0;
    return TRUE;
}

// TXT data is kept as it came; only its strings' lengths are checked against the data's.
gboolean read_txt(Reader *rdata, Record *out, GError **error)
{
    const size_t start = rdata->pos;
    while (rdata->pos < rdata->packet.size()) {
        uint8_t length = 0;
        std::string_view string;
        if (!read_u8(rdata, &length, error) || !take_bytes(rdata, length, &string, error))
            return FALSE;
    }
    out->txt = rdata->packet.substr(start);
    return TRUE;
}

gboolean read_address(Reader *rdata, size_t length, Record *out, GError **error)
{
    std::string_view bytes;
    if (!take_bytes(rdata, length, &bytes, error))
        return FALSE;
    std::copy(bytes.begin(), bytes.end(), out->address.begin());
    return TRUE;
}

// The windows of an NSEC record's type bitmap: only window 0 (types 0..255) names types a querier asks for; the
// others are checked and skipped.
gboolean read_nsec_types(Reader *rdata, Record *out, GError **error)
{
    int previous = -1;
    while (rdata->pos < rdata->packet.size()) {
        uint8_t window = 0, length = 0;
        std::string_view bits;
        if (!read_u8(rdata, &window, error) || !read_u8(rdata, &length, error))
            return FALSE;
        if (int(window) <= previous)
            return refuse(error, MessageError::bad_rdata, "NSEC window %u after window %d", window, previous);
        if (length == 0 || length > NSEC_WINDOW_MAX_BYTES)
            return refuse(error, MessageError::bad_rdata, "an NSEC window of %u bytes", length);
        if (!take_bytes(rdata, length, &bits, error))
            return FALSE;
        previous = window;
        if (window != 0)
            continue;
        for (size_t i = 0; i < bits.size(); i++)
            for (size_t bit = 0; bit < 8; bit++)
                if ((uint8_t(bits[i]) & (0x80 >> bit)) != 0)
                    out->types.set(i * 8 + bit);
    }
    return TRUE;
}

gboolean read_rdata(Reader *rdata, Record *out, GError **error)
{
    switch (out->type) {
    case RecordType::ptr:
        return read_name(rdata, &out->target, error);
    case RecordType::srv:
        return read_u16(rdata, &out->priority, error) && read_u16(rdata, &out->weight, error) &&
               read_u16(rdata, &out->port, error) && read_name(rdata, &out->target, error);
    case RecordType::txt:
        return read_txt(rdata, out, error);
    case RecordType::a:
        return read_address(rdata, 4, out, error);
    case RecordType::aaaa:
        return read_address(rdata, 16, out, error);
    case RecordType::nsec:
        return read_name(rdata, &out->next_name, error); // the type bitmap after it: read_record
    }
    g_assert_not_reached();
}

bool record_type_known(uint16_t type)
{
    switch (RecordType(type)) {
    case RecordType::a:
    case RecordType::ptr:
    case RecordType::txt:
    case RecordType::aaaa:
    case RecordType::srv:
    case RecordType::nsec:
        return true;
    }
    return false;
}

// Appends the record to `section` when it is of a type the querier reads; the others are passed over by their
// length.
gboolean read_record(Reader *reader, std::vector<Record> *section, GError **error)
{
    Record record;
    uint16_t type = 0, rclass = 0, rdlength = 0;
    std::string_view rdata_bytes;
    if (!read_name(reader, &record.name, error) || !read_u16(reader, &type, error) ||
        !read_u16(reader, &rclass, error) || !read_u32(reader, &record.ttl, error) ||
        !read_u16(reader, &rdlength, error))
        return FALSE;
    const size_t rdata_start = reader->pos;
    if (!take_bytes(reader, rdlength, &rdata_bytes, error))
        return FALSE;
    if (!record_type_known(type))
        return TRUE;
    record.type = RecordType(type);
    record.rclass = rclass & ~CLASS_TOP_BIT;
    record.cache_flush = (rclass & CLASS_TOP_BIT) != 0;
    // The whole packet up to the data's end: names in the data point back anywhere before them.
    Reader rdata{reader->packet.substr(0, reader->pos), rdata_start, MessageError::bad_rdata};
    if (!read_rdata(&rdata, &record, error))
        return FALSE;
    // Responders in the field write NSEC bitmaps that break RFC 4034's rules (a window of no bytes, a window twice).
    // Such a record, whose length is known, is passed over like one of a type not read: it could only have told what
    // the name lacks, and the packet's other records stand.
    if (record.type == RecordType::nsec && !read_nsec_types(&rdata, &record, nullptr))
        return TRUE;
    if (rdata.pos != reader->pos)
        return refuse(error, MessageError::bad_rdata,
                      "record data of type %u ends at offset %zu, before its end at %zu", type, rdata.pos, reader->pos);
    section->push_back(std::move(record));
    return TRUE;
}

gboolean read_records(Reader *reader, uint16_t count, std::vector<Record> *section, GError **error)
{
    section->reserve(count);
    for (uint16_t i = 0; i < count; i++)
        if (!read_record(reader, section, error))
            return FALSE;
    return TRUE;
}

// --- writing ---

// The packet being written, with where each name suffix written in place so far begins, for the pointers of the
// names after it. Suffixes match byte for byte: a pointer never gives a name the case of another.
struct Writer {
    std::string out;
    std::unordered_map<std::string_view, uint16_t> suffixes; // views into the names written, which outlive the writer
    std::vector<std::string_view> added;                     // the suffixes in the order written, to undo the last
};

// Where to undo to when an item does not fit.
struct WriterMark {
    size_t bytes, suffixes;
};

WriterMark writer_mark(const Writer &writer)
{
    return {writer.out.size(), writer.added.size()};
}

void writer_undo(Writer *writer, WriterMark mark)
{
    for (size_t i = mark.suffixes; i < writer->added.size(); i++)
        writer->suffixes.erase(writer->added[i]);
    writer->added.resize(mark.suffixes);
    writer->out.resize(mark.bytes);
}

void put_u16(Writer *writer, uint16_t value)
{
    writer->out.push_back(char(value >> 8));
    writer->out.push_back(char(value & 0xff));
}

void put_u32(Writer *writer, uint32_t value)
{
    put_u16(writer, uint16_t(value >> 16));
    put_u16(writer, uint16_t(value & 0xffff));
}

void set_u16(Writer *writer, size_t offset, uint16_t value)
{
    writer->out[offset] = char(value >> 8);
    writer->out[offset + 1] = char(value & 0xff);
}

bool name_valid(const Name &name)
{
    const std::string_view wire = name.wire;
    if (wire.empty() || wire.size() > NAME_MAX_BYTES)
        return false;
    size_t i = 0;
    while (i < wire.size() && wire[i] != 0) {
        const auto length = uint8_t(wire[i]);
        if (length > LABEL_MAX_BYTES)
            return false;
        i += 1 + length;
    }
    return i == wire.size() - 1;
}

// The name's labels up to the longest suffix already written, then a pointer to it (or the root's zero byte).
bool put_name(Writer *writer, const Name &name)
{
    if (!name_valid(name))
        return false;
    const std::string_view wire = name.wire;
    size_t i = 0;
    while (wire[i] != 0) {
        const std::string_view suffix = wire.substr(i);
        if (const auto found = writer->suffixes.find(suffix); found != writer->suffixes.end()) {
            put_u16(writer, uint16_t(LABEL_TYPE_POINTER << 8 | found->second));
            return true;
        }
        if (writer->out.size() < POINTER_OFFSET_LIMIT && writer->suffixes.emplace(suffix, writer->out.size()).second)
            writer->added.push_back(suffix);
        const size_t label_bytes = 1 + uint8_t(wire[i]);
        writer->out.append(wire.substr(i, label_bytes));
        i += label_bytes;
    }
    writer->out.push_back(0);
    return true;
}

void put_header(Writer *writer, uint16_t id, uint16_t flags, const std::array<uint16_t, 4> &counts)
{
    put_u16(writer, id);
    put_u16(writer, flags);
    for (uint16_t count : counts)
        put_u16(writer, count);
}

bool put_question(Writer *writer, const Question &question)
{
    if (!put_name(writer, question.name))
        return false;
    put_u16(writer, question.type);
    put_u16(writer, uint16_t((question.qclass & ~CLASS_TOP_BIT) | (question.unicast_response ? CLASS_TOP_BIT : 0)));
    return true;
}

void put_nsec_types(Writer *writer, const std::bitset<256> &types)
{
    size_t length = 0; // the window ends with its last byte that has a type
    for (size_t type = 0; type < types.size(); type++)
        if (types.test(type))
            length = type / 8 + 1;
    if (length == 0)
        return;
    writer->out.push_back(0);
    writer->out.push_back(char(length));
    for (size_t i = 0; i < length; i++) {
        uint8_t bits = 0;
        for (size_t bit = 0; bit < 8; bit++)
            if (types.test(i * 8 + bit))
                bits |= uint8_t(0x80 >> bit);
        writer->out.push_back(char(bits));
    }
}

bool put_rdata(Writer *writer, const Record &record)
{
    switch (record.type) {
    case RecordType::ptr:
        return put_name(writer, record.target);
    case RecordType::srv:
        put_u16(writer, record.priority);
        put_u16(writer, record.weight);
        put_u16(writer, record.port);
        return put_name(writer, record.target);
    case RecordType::txt:
        writer->out.append(record.txt);
        return true;
    case RecordType::a:
        writer->out.append(reinterpret_cast<const char *>(record.address.data()), 4);
        return true;
    case RecordType::aaaa:
        writer->out.append(reinterpret_cast<const char *>(record.address.data()), 16);
        return true;
    case RecordType::nsec:
        // Compressed like the other names: multicast DNS decompresses the names in NSEC data too, and a response's
        // NSEC records name their own owners, which stand just before.
        if (!put_name(writer, record.next_name))
            return false;
        put_nsec_types(writer, record.types);
        return true;
    }
    return false; // a type this codec cannot write
}

// A query's known answers carry no cache-flush bit (RFC 6762 §10.2): it is a responder's claim, not a querier's.
bool put_record(Writer *writer, const Record &record, bool cache_flush)
{
    if (!put_name(writer, record.name))
        return false;
    put_u16(writer, uint16_t(record.type));
    put_u16(writer, uint16_t((record.rclass & ~CLASS_TOP_BIT) | (cache_flush ? CLASS_TOP_BIT : 0)));
    put_u32(writer, record.ttl);
    const size_t rdlength_at = writer->out.size();
    put_u16(writer, 0);
    if (!put_rdata(writer, record))
        return false;
    const size_t rdlength = writer->out.size() - rdlength_at - 2;
    if (rdlength > RDATA_MAX_BYTES)
        return false;
    set_u16(writer, rdlength_at, uint16_t(rdlength));
    return true;
}

// One item written whole within `limit`, or not at all.
template <typename Put>
bool put_within(Writer *writer, size_t limit, Put put)
{
    const WriterMark mark = writer_mark(*writer);
    if (put() && writer->out.size() <= limit)
        return true;
    writer_undo(writer, mark);
    return false;
}

// The packets of one series: a first packet with questions, continuations with answers only.
struct QuerySeries {
    Writer writer;
    uint16_t questions = 0, answers = 0;
};

void query_start(QuerySeries *series)
{
    series->writer = Writer();
    series->questions = series->answers = 0;
    put_header(&series->writer, 0, 0, {0, 0, 0, 0});
}

void query_finish(QuerySeries *series, bool truncated, std::vector<std::string> *packets)
{
    set_u16(&series->writer, 2, truncated ? FLAG_TRUNCATED : 0);
    set_u16(&series->writer, 4, series->questions);
    set_u16(&series->writer, 6, series->answers);
    packets->push_back(std::move(series->writer.out));
}

// --- hashing ---

// What peers choose (names, TXT, addresses) is hashed with a key drawn once per process: the tables that hold the
// network's records would otherwise let a peer send names built to collide, all in one bucket, and make every lookup
// a walk over them. This is SipHash-1-3, keyed, written out here since GLib's string hashes have no key and the
// keyed hashes of the libraries the daemon links are private to them.
struct HashKey {
    uint64_t k0, k1;
};

const HashKey &hash_key(void)
{
    static const HashKey key = {uint64_t(g_random_int()) << 32 | g_random_int(),
                                uint64_t(g_random_int()) << 32 | g_random_int()};
    return key;
}

constexpr uint64_t rotate_left(uint64_t x, int bits)
{
    return x << bits | x >> (64 - bits);
}

struct SipState {
    uint64_t v0, v1, v2, v3;
};

void sip_round(SipState *s)
{
    s->v0 += s->v1;
    s->v1 = rotate_left(s->v1, 13) ^ s->v0;
    s->v0 = rotate_left(s->v0, 32);
    s->v2 += s->v3;
    s->v3 = rotate_left(s->v3, 16) ^ s->v2;
    s->v0 += s->v3;
    s->v3 = rotate_left(s->v3, 21) ^ s->v0;
    s->v2 += s->v1;
    s->v1 = rotate_left(s->v1, 17) ^ s->v2;
    s->v2 = rotate_left(s->v2, 32);
}

void sip_absorb(SipState *s, uint64_t word)
{
    s->v3 ^= word;
    sip_round(s);
    s->v0 ^= word;
}

// The bytes pass through `fold` first, so that names equal but for their letters' case hash alike.
template <typename Fold>
size_t keyed_hash(std::string_view bytes, Fold fold)
{
    const HashKey &key = hash_key();
    SipState s{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du, key.k0 ^ 0x6c7967656e657261u,
               key.k1 ^ 0x7465646279746573u};
    uint64_t word = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        word |= uint64_t(uint8_t(fold(bytes[i]))) << (8 * (i % 8));
        if (i % 8 == 7) {
            sip_absorb(&s, word);
            word = 0;
        }
    }
    sip_absorb(&s, word | uint64_t(bytes.size() & 0xff) << 56);
    s.v2 ^= 0xff;
    for (int round = 0; round < 3; round++)
        sip_round(&s);
    return size_t(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

} // namespace

namespace dnssd_mdns
{

bool name_equal(const Name &a, const Name &b)
{
    // Length bytes are at most 63 and never letters, so folding the whole wire form folds only the labels' letters.
    return std::equal(a.wire.begin(), a.wire.end(), b.wire.begin(), b.wire.end(),
                      [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

size_t name_hash(const Name &name)
{
    return keyed_hash(name.wire, [](char c) { return g_ascii_tolower(c); });
}

size_t bytes_hash(std::string_view bytes)
{
    return keyed_hash(bytes, [](char c) { return c; });
}

gboolean name_from_labels(const std::vector<std::string_view> &labels, Name *out)
{
    std::string wire;
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > LABEL_MAX_BYTES)
            return FALSE;
        wire.push_back(char(label.size()));
        wire.append(label);
    }
    wire.push_back(0);
    if (wire.size() > NAME_MAX_BYTES)
        return FALSE;
    out->wire = std::move(wire);
    return TRUE;
}

std::vector<std::string_view> name_labels(const Name &name)
{
    std::vector<std::string_view> labels;
    const std::string_view wire = name.wire;
    for (size_t i = 0; i < wire.size() && wire[i] != 0; i += 1 + uint8_t(wire[i]))
        labels.push_back(wire.substr(i + 1, uint8_t(wire[i])));
    return labels;
}

bool record_rdata_equal(const Record &a, const Record &b)
{
    if (a.type != b.type)
        return false;
    switch (a.type) {
    case RecordType::ptr:
        return name_equal(a.target, b.target);
    case RecordType::srv:
        return a.priority == b.priority && a.weight == b.weight && a.port == b.port && name_equal(a.target, b.target);
    case RecordType::txt:
        return a.txt == b.txt;
    case RecordType::a:
        return std::equal(a.address.begin(), a.address.begin() + 4, b.address.begin());
    case RecordType::aaaa:
        return a.address == b.address;
    case RecordType::nsec:
        return name_equal(a.next_name, b.next_name) && a.types == b.types;
    }
    return false;
}

GQuark message_error_quark(void)
{
    return g_quark_from_static_string("dnssd-mdns-message-error-quark");
}

gboolean message_parse(std::string_view packet, Message *message, GError **error)
{
    if (packet.size() > MESSAGE_MAX_BYTES)
        return refuse(error, MessageError::too_long, "a packet of %zu bytes, over %zu", packet.size(),
                      MESSAGE_MAX_BYTES);
    Reader reader{packet};
    Message parsed;
    uint16_t counts[4] = {};
    if (!read_u16(&reader, &parsed.id, error) || !read_u16(&reader, &parsed.flags, error))
        return FALSE;
    for (uint16_t &count : counts)
        if (!read_u16(&reader, &count, error))
            return FALSE;
    if ((parsed.flags & FLAG_OPCODE_MASK) != 0)
        return refuse(error, MessageError::bad_opcode, "opcode %u", (parsed.flags & FLAG_OPCODE_MASK) >> 11);
    if ((parsed.flags & FLAG_RCODE_MASK) != 0)
        return refuse(error, MessageError::bad_rcode, "rcode %u", parsed.flags & FLAG_RCODE_MASK);
    const size_t least_bytes =
        counts[0] * QUESTION_MIN_BYTES + (size_t(counts[1]) + counts[2] + counts[3]) * RECORD_MIN_BYTES;
    if (least_bytes > packet.size() - HEADER_BYTES)
        return refuse(error, MessageError::truncated, "counts %u, %u, %u, %u need %zu bytes after the header, not %zu",
                      counts[0], counts[1], counts[2], counts[3], least_bytes, packet.size() - HEADER_BYTES);

    parsed.questions.resize(counts[0]);
    for (Question &question : parsed.questions)
        if (!read_question(&reader, &question, error))
            return FALSE;
    if (!read_records(&reader, counts[1], &parsed.answers, error) ||
        !read_records(&reader, counts[2], &parsed.authorities, error) ||
        !read_records(&reader, counts[3], &parsed.additionals, error))
        return FALSE;
    // The counts are the packet's only framing: bytes they do not account for mean that its sender laid it out
    // otherwise than it was read here, and its records may not be what it meant. A lost packet is asked again.
    if (reader.pos != packet.size())
        return refuse(error, MessageError::trailing_bytes, "%zu bytes after the last record",
                      packet.size() - reader.pos);
    *message = std::move(parsed);
    return TRUE;
}

gboolean message_build(const Message &message, size_t limit, std::string *packet)
{
    limit = std::min(limit, MESSAGE_MAX_BYTES);
    const std::vector<Record> *sections[] = {&message.answers, &message.authorities, &message.additionals};
    if (message.questions.size() > SECTION_MAX_COUNT ||
        std::any_of(std::begin(sections), std::end(sections),
                    [](const std::vector<Record> *section) { return section->size() > SECTION_MAX_COUNT; }))
        return FALSE;
    Writer writer;
    put_header(&writer, message.id, message.flags,
               {uint16_t(message.questions.size()), uint16_t(message.answers.size()),
                uint16_t(message.authorities.size()), uint16_t(message.additionals.size())});
    for (const Question &question : message.questions)
        if (!put_question(&writer, question) || writer.out.size() > limit)
            return FALSE;
    for (const std::vector<Record> *section : sections)
        for (const Record &record : *section)
            if (!put_record(&writer, record, record.cache_flush) || writer.out.size() > limit)
                return FALSE;
    if (writer.out.size() > limit)
        return FALSE;
    *packet = std::move(writer.out);
    return TRUE;
}

size_t message_size_limit(size_t mtu, bool ipv6)
{
    const size_t headers = (ipv6 ? IPV6_HEADER_BYTES : IPV4_HEADER_BYTES) + UDP_HEADER_BYTES;
    const size_t floor = ipv6 ? IPV6_MIN_MTU_BYTES : IPV4_MIN_REASSEMBLY_BYTES;
    return std::min(std::max(mtu, floor) - headers, MESSAGE_MAX_BYTES);
}

gboolean query_build(const std::vector<QueryQuestion> &questions, size_t limit, std::vector<std::string> *packets)
{
    limit = std::min(limit, MESSAGE_MAX_BYTES);
    std::vector<std::string> built;
    QuerySeries series;
    size_t next = 0;
    while (next < questions.size()) {
        query_start(&series);
        const size_t first = next;
        while (
            next < questions.size() && series.questions < SECTION_MAX_COUNT &&
            put_within(&series.writer, limit, [&] { return put_question(&series.writer, questions[next].question); }))
            series.questions++, next++;
        if (next == first)
            return FALSE; // one question alone does not fit
        for (size_t q = first; q < next; q++)
            for (const Record &answer : questions[q].known_answers) {
                const auto put = [&] { return put_record(&series.writer, answer, false); };
                if (series.answers < SECTION_MAX_COUNT && put_within(&series.writer, limit, put)) {
                    series.answers++;
                    continue;
                }
                query_finish(&series, true, &built);
                query_start(&series);
                if (!put_within(&series.writer, limit, put))
                    return FALSE; // one known answer alone does not fit
                series.answers++;
            }
        query_finish(&series, false, &built);
    }
    *packets = std::move(built);
    return TRUE;
}

} // namespace dnssd_mdns
