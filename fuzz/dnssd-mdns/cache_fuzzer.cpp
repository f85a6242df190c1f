// The record cache on packets as the network brings them: each parsed by the codec and fed to one cache with a few
// questions open, the time going on between packets and the expiry run as a provider's timer would run it.
//
// The input is a series of steps: a control byte, a 2-byte big-endian length and that many bytes of packet. The
// control byte's low bit picks the interface (1 or 2), its next five bits the time step in units of 200 ms, and its
// top bit makes that step 600 times longer, so that TTLs end too. A step whose packet is empty opens or closes one of
// the questions instead (the time step's bits pick which). A step cut short ends the input.
//
// After each step: both bounds hold; nothing the expiry has run over is still due; the records held are what the
// changes reported came and went; and every record reported added answers an open question, was held already in
// its set, was named by a record of its own packet that the cache took, or is named by a PTR or SRV held before the
// packet and not told goodbye or flushed.
#include "cache.h"

#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using namespace dnssd_mdns;

namespace
{

constexpr size_t STEP_HEADER_BYTES = 3;
constexpr gint64 TIME_UNIT_MSEC = 200;
constexpr gint64 LONG_STEP_FACTOR = 600;

struct Ask {
    guint32 interface_index;
    const char *dotted;
    RecordType type;
};
constexpr std::array<Ask, 5> QUESTIONS = {{
    {1, "_ipp._tcp.local", RecordType::ptr},
    {2, "_ipp._tcp.local", RecordType::ptr},
    {1, "host.local", RecordType::a},
    {2, "host.local", RecordType::aaaa},
    {2, "P._ipp._tcp.local", RecordType::srv},
}};

Name name_of(const char *dotted)
{
    g_auto(GStrv) labels = g_strsplit(dotted, ".", -1);
    std::vector<std::string_view> views;
    for (char **label = labels; *label != nullptr; label++)
        views.emplace_back(*label);
    Name name;
    g_assert_true(name_from_labels(views, &name));
    return name;
}

struct Fuzzed {
    MdnsCache *cache = nullptr;
    std::array<bool, QUESTIONS.size()> open{};
    std::array<Name, QUESTIONS.size()> names;
    std::vector<CacheChange> held; // what the changes reported came and not yet went, `kind` the latest
    gint64 now_msec = 0;
};

void toggle_question(Fuzzed *fuzzed, size_t which)
{
    const Ask &ask = QUESTIONS[which];
    if (fuzzed->open[which])
        mdns_cache_question_close(fuzzed->cache, ask.interface_index, fuzzed->names[which], ask.type);
    else
        mdns_cache_question_open(fuzzed->cache, ask.interface_index, fuzzed->names[which], ask.type);
    fuzzed->open[which] = !fuzzed->open[which];
}

bool answers_open_question(const Fuzzed &fuzzed, guint32 interface_index, const Record &record)
{
    for (size_t i = 0; i < QUESTIONS.size(); i++)
        if (fuzzed.open[i] && QUESTIONS[i].interface_index == interface_index &&
            (record.type == QUESTIONS[i].type || record.type == RecordType::nsec) &&
            name_equal(record.name, fuzzed.names[i]))
            return true;
    return false;
}

bool same_record(const Record &a, const Record &b)
{
    return a.type == b.type && a.rclass == b.rclass && name_equal(a.name, b.name) && record_rdata_equal(a, b);
}

bool taken_in_step(const std::vector<CacheChange> &changes, const Record &record)
{
    for (const CacheChange &change : changes)
        if ((change.kind == CacheChangeKind::added || change.kind == CacheChangeKind::refreshed) &&
            same_record(change.record, record))
            return true;
    return false;
}

// A PTR names its instance's SRV, TXT and NSEC; an SRV its host's addresses and NSEC.
bool names(const Record &namer, const Record &record)
{
    const bool by_ptr =
        record.type == RecordType::srv || record.type == RecordType::txt || record.type == RecordType::nsec;
    const bool by_srv =
        record.type == RecordType::a || record.type == RecordType::aaaa || record.type == RecordType::nsec;
    return ((namer.type == RecordType::ptr && by_ptr) || (namer.type == RecordType::srv && by_srv)) &&
           name_equal(namer.target, record.name);
}

// A namer the cache took shows in the step's changes, unless the bounds left no room for it: the chain is worked out
// for the packet as a whole, before the records go in.
bool named_in_packet(const std::vector<const Record *> &packet, const std::vector<CacheChange> &changes,
                     bool dropped_in_step, const Record &record)
{
    for (const Record *namer : packet)
        if (namer->ttl != 0 && names(*namer, record) && (dropped_in_step || taken_in_step(changes, *namer)))
            return true;
    return false;
}

bool named_by_held(const std::vector<CacheChange> &held, guint32 interface_index, const Record &record)
{
    for (const CacheChange &namer : held)
        if (namer.interface_index == interface_index &&
            (namer.kind == CacheChangeKind::added || namer.kind == CacheChangeKind::refreshed) &&
            names(namer.record, record))
            return true;
    return false;
}

// Keeps `held` as the changes say; a record said to go must have been held.
void follow_change(Fuzzed *fuzzed, const CacheChange &change)
{
    auto found = fuzzed->held.begin();
    while (found != fuzzed->held.end() &&
           !(found->interface_index == change.interface_index && same_record(found->record, change.record)))
        found++;
    switch (change.kind) {
    case CacheChangeKind::added:
        if (found == fuzzed->held.end())
            fuzzed->held.push_back(change);
        else
            found->kind = change.kind; // heard again in its last second
        return;
    case CacheChangeKind::refreshed:
    case CacheChangeKind::goodbye:
    case CacheChangeKind::flushed:
        g_assert_true(found != fuzzed->held.end());
        found->kind = change.kind;
        return;
    case CacheChangeKind::expired:
    case CacheChangeKind::removed:
    case CacheChangeKind::evicted:
        g_assert_true(found != fuzzed->held.end());
        fuzzed->held.erase(found);
        return;
    }
}

void feed_packet(Fuzzed *fuzzed, guint32 interface_index, std::string_view packet)
{
    Message message;
    if (!message_parse(packet, &message, nullptr))
        return;
    std::vector<const Record *> records;
    for (const std::vector<Record> *section : {&message.answers, &message.authorities, &message.additionals})
        for (const Record &record : *section)
            records.push_back(&record);
    // Which sets held something before: news of those may come in without a question.
    std::vector<bool> held_before;
    for (const Record *record : records)
        held_before.push_back(
            !mdns_cache_lookup(fuzzed->cache, interface_index, record->name, record->type, fuzzed->now_msec).empty());
    const std::vector<CacheChange> held_before_packet = fuzzed->held;
    const guint64 dropped_before = mdns_cache_stats(fuzzed->cache).dropped_full;
    std::vector<CacheChange> changes;
    const gboolean taken =
        mdns_cache_add_response(fuzzed->cache, interface_index, message, fuzzed->now_msec, &changes, nullptr);
    g_assert_true(taken == ((message.flags & FLAG_RESPONSE) != 0));
    const bool dropped_in_step = mdns_cache_stats(fuzzed->cache).dropped_full != dropped_before;
    for (const CacheChange &change : changes) {
        // Room for a record is made on any interface.
        g_assert_true(change.kind == CacheChangeKind::evicted || change.interface_index == interface_index);
        if (change.kind == CacheChangeKind::added) {
            bool was_held = false;
            for (size_t i = 0; i < records.size(); i++)
                if (held_before[i] && records[i]->type == change.record.type &&
                    name_equal(records[i]->name, change.record.name))
                    was_held = true;
            g_assert_true(answers_open_question(*fuzzed, interface_index, change.record) || was_held ||
                          named_in_packet(records, changes, dropped_in_step, change.record) ||
                          named_by_held(held_before_packet, interface_index, change.record));
        }
        follow_change(fuzzed, change);
    }
}

void expire_due(Fuzzed *fuzzed)
{
    std::vector<CacheChange> changes;
    mdns_cache_expire(fuzzed->cache, fuzzed->now_msec, &changes);
    for (const CacheChange &change : changes) {
        g_assert_true(change.kind == CacheChangeKind::expired || change.kind == CacheChangeKind::removed);
        follow_change(fuzzed, change);
    }
}

void check_after_step(Fuzzed *fuzzed)
{
    expire_due(fuzzed);
    gint64 next_msec = 0;
    if (mdns_cache_next_expiry(fuzzed->cache, &next_msec))
        g_assert_cmpint(next_msec, >, fuzzed->now_msec);
    const CacheStats stats = mdns_cache_stats(fuzzed->cache);
    g_assert_cmpuint(stats.records, <=, CACHE_RECORDS_MAX);
    g_assert_cmpuint(stats.bytes, <=, CACHE_BYTES_MAX);
    g_assert_cmpuint(stats.records, ==, fuzzed->held.size());
    g_assert_true((stats.records == 0) == !mdns_cache_next_expiry(fuzzed->cache, &next_msec));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzzed fuzzed;
    g_autoptr(MdnsCache) cache = mdns_cache_new();
    fuzzed.cache = cache;
    for (size_t i = 0; i < QUESTIONS.size(); i++) {
        fuzzed.names[i] = name_of(QUESTIONS[i].dotted);
        toggle_question(&fuzzed, i);
    }
    for (size_t at = 0; at + STEP_HEADER_BYTES <= size;) {
        const uint8_t control = data[at];
        const size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
        at += STEP_HEADER_BYTES;
        if (length > size - at)
            break;
        const guint32 interface_index = 1 + (control & 1);
        const gint64 units = (control >> 1) & 0x1f;
        fuzzed.now_msec += units * TIME_UNIT_MSEC * ((control & 0x80) != 0 ? LONG_STEP_FACTOR : 1);
        // The provider's timer, due by now, has run: what the packet finds held is what a lookup shows.
        expire_due(&fuzzed);
        if (length == 0)
            toggle_question(&fuzzed, size_t(units) % QUESTIONS.size());
        else
            feed_packet(&fuzzed, interface_index, std::string_view(reinterpret_cast<const char *>(data + at), length));
        at += length;
        check_after_step(&fuzzed);
    }
    for (size_t i = 0; i < QUESTIONS.size(); i++)
        if (fuzzed.open[i])
            toggle_question(&fuzzed, i);
    return 0;
}
