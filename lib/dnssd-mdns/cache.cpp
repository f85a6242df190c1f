// The record cache. It owns every entry, in one table keyed by the record as a whole (interface, name, type, class,
// data: a record heard over IPv4 and over IPv6 is one entry); the record sets (interface, name, type) and the two
// expiry orders only point at entries. An entry is in the live order when a question open on its interface answers
// to its set, else in the idle order, where the bounds take their room from; both are ordered by the time the entry
// ends, so the next expiry is at the head of one of them.
//
// A set's liveness is kept on the set and changes only when a question opens or closes, so that neither a packet
// nor the bounds have to weigh entries against the questions one by one.
#include "cache.h"

#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

namespace
{

using namespace dnssd_mdns;

constexpr gint64 MSEC_PER_SEC = 1000;

// A PTR names an instance: its SRV, TXT and NSEC come with it. An SRV names a host: its addresses and its NSEC.
constexpr unsigned type_bit(RecordType type)
{
    switch (type) {
    case RecordType::a:
        return 1u << 0;
    case RecordType::ptr:
        return 1u << 1;
    case RecordType::txt:
        return 1u << 2;
    case RecordType::aaaa:
        return 1u << 3;
    case RecordType::srv:
        return 1u << 4;
    case RecordType::nsec:
        return 1u << 5;
    }
    return 0;
}
constexpr unsigned NAMED_BY_PTR = type_bit(RecordType::srv) | type_bit(RecordType::txt) | type_bit(RecordType::nsec);
constexpr unsigned NAMED_BY_SRV = type_bit(RecordType::a) | type_bit(RecordType::aaaa) | type_bit(RecordType::nsec);

size_t mix(size_t seed, size_t value)
{
    return seed ^ (value + 0x9e3779b97f4a7c15u + (seed << 6) + (seed >> 2));
}

// Equal for records that record_rdata_equal calls equal: only what it compares exactly goes in, names as name_hash
// takes them.
size_t rdata_hash(const Record &record)
{
    switch (record.type) {
    case RecordType::ptr:
        return name_hash(record.target);
    case RecordType::srv:
        return mix(name_hash(record.target), record.port);
    case RecordType::txt:
        return bytes_hash(record.txt);
    case RecordType::a: // its first 4 bytes, all that record_rdata_equal compares
    case RecordType::aaaa:
        return bytes_hash(std::string_view(reinterpret_cast<const char *>(record.address.data()),
                                           record.type == RecordType::a ? 4 : 16));
    case RecordType::nsec:
        return name_hash(record.next_name);
    }
    return 0;
}

// A name on an interface, for the NSEC records that answer any question on it.
struct NameKey {
    guint32 interface_index = 0;
    Name name;
};
struct NameKeyHash {
    size_t operator()(const NameKey &key) const noexcept { return mix(name_hash(key.name), key.interface_index); }
};
struct NameKeyEqual {
    bool operator()(const NameKey &a, const NameKey &b) const noexcept
    {
        return a.interface_index == b.interface_index && name_equal(a.name, b.name);
    }
};

struct RecordSet;

// The position in an expiry order: the end of the entry's life, and its serial for entries that end together.
using OrderKey = std::pair<gint64, guint64>;

struct Entry {
    guint32 interface_index = 0;
    Record record;            // as last heard; ttl 1 once in its last second
    gint64 received_msec = 0; // when last heard
    gint64 expires_msec = 0;  // when it goes
    bool last_second = false; // after a goodbye or a flush
    bool names = false;       // counted in MdnsCache::named_by_held
    guint64 serial = 0;
    size_t bytes = 0;
    RecordSet *set = nullptr;
    size_t set_slot = 0; // its index in set->entries
};

struct RecordSet {
    bool live = false;            // a question open on it
    std::vector<Entry *> entries; // owned by MdnsCache::entries
};

// A key into the table of entries: the record it looks for, held by the entry itself or by the caller.
struct EntryKey {
    guint32 interface_index = 0;
    const Record *record = nullptr;
};
struct EntryKeyHash {
    size_t operator()(const EntryKey &key) const noexcept
    {
        const Record &r = *key.record;
        return mix(mix(mix(mix(name_hash(r.name), key.interface_index), size_t(r.type)), r.rclass), rdata_hash(r));
    }
};
struct EntryKeyEqual {
    bool operator()(const EntryKey &a, const EntryKey &b) const noexcept
    {
        const Record &x = *a.record, &y = *b.record;
        return a.interface_index == b.interface_index && x.type == y.type && x.rclass == y.rclass &&
               name_equal(x.name, y.name) && record_rdata_equal(x, y);
    }
};

} // namespace

namespace dnssd_mdns
{

// How many held PTR and SRV records, neither a goodbye nor in its last second, name one name on an interface.
struct NamedByHeld {
    unsigned ptrs = 0, srvs = 0;
};

struct MdnsCache {
    std::unordered_map<EntryKey, std::unique_ptr<Entry>, EntryKeyHash, EntryKeyEqual> entries;
    std::unordered_map<NameKey, NamedByHeld, NameKeyHash, NameKeyEqual> named_by_held;
    std::unordered_map<SetKey, RecordSet, SetKeyHash, SetKeyEqual> sets;
    std::unordered_map<SetKey, unsigned, SetKeyHash, SetKeyEqual> questions; // how often each is open
    std::unordered_map<NameKey, unsigned, NameKeyHash, NameKeyEqual> asked_names;
    std::map<OrderKey, Entry *> live_order, idle_order;
    size_t bytes = 0;
    size_t idle_bytes = 0;
    guint64 next_serial = 0;
    guint64 dropped_full = 0;
    guint64 not_asked = 0;
};

GQuark mdns_cache_error_quark(void)
{
    return g_quark_from_static_string("dnssd-mdns-cache-error-quark");
}

size_t cache_entry_bytes(const Record &record)
{
    // A PTR's or an SRV's target is kept twice: in the record and as a key of the names held records name.
    return CACHE_ENTRY_OVERHEAD_BYTES + 2 * record.name.wire.size() + 2 * record.target.wire.size() +
           record.next_name.wire.size() + record.txt.size();
}

} // namespace dnssd_mdns

namespace
{

// The entry and its nodes: in the table (the next pointer, the key, the owning pointer, the hash), in an expiry order
// (colour, parent and two children, the key, the pointer), and a set of its own (its node, with the key and the set,
// and the set's array), as most sets of unique records hold one entry; two bucket words for the two tables; each of
// the five allocations with two words of the allocator's; for a PTR or an SRV, a node of the names held records
// name (its next pointer, key, counts and hash, a bucket word, the allocator's two). The set's copy of the name and
// that node's copy of the target are counted in cache_entry_bytes.
constexpr size_t ENTRY_NODES_BYTES = sizeof(void *) + sizeof(EntryKey) + sizeof(void *) + sizeof(size_t) +
                                     4 * sizeof(void *) + sizeof(OrderKey) + sizeof(void *) + sizeof(void *) +
                                     sizeof(SetKey) + sizeof(RecordSet) + sizeof(size_t) + sizeof(void *) +
                                     2 * sizeof(void *) + 5 * 2 * sizeof(void *) + sizeof(void *) + sizeof(NameKey) +
                                     sizeof(NamedByHeld) + sizeof(size_t) + sizeof(void *) + 2 * sizeof(void *);
static_assert(sizeof(Entry) + ENTRY_NODES_BYTES <= CACHE_ENTRY_OVERHEAD_BYTES);

SetKey set_key(guint32 interface_index, const Record &record)
{
    return SetKey{interface_index, record.name, record.type};
}

std::map<OrderKey, Entry *> &order_of(MdnsCache *cache, const Entry *entry)
{
    return entry->set->live ? cache->live_order : cache->idle_order;
}

void order_insert(MdnsCache *cache, Entry *entry)
{
    order_of(cache, entry).emplace(OrderKey{entry->expires_msec, entry->serial}, entry);
    if (!entry->set->live)
        cache->idle_bytes += entry->bytes;
}

void order_erase(MdnsCache *cache, Entry *entry)
{
    order_of(cache, entry).erase(OrderKey{entry->expires_msec, entry->serial});
    if (!entry->set->live)
        cache->idle_bytes -= entry->bytes;
}

void entry_set_expiry(MdnsCache *cache, Entry *entry, gint64 expires_msec)
{
    order_erase(cache, entry);
    entry->expires_msec = expires_msec;
    order_insert(cache, entry);
}

// Moves a set's entries to the order its new liveness puts them in.
void set_make_live(MdnsCache *cache, RecordSet *set, bool live)
{
    if (set->live == live)
        return;
    for (Entry *entry : set->entries)
        order_erase(cache, entry);
    set->live = live;
    for (Entry *entry : set->entries)
        order_insert(cache, entry);
}

bool question_is_open(const MdnsCache *cache, const SetKey &key)
{
    if (key.type == RecordType::nsec)
        return cache->asked_names.contains(NameKey{key.interface_index, key.name});
    return cache->questions.contains(key);
}

void set_refresh_liveness(MdnsCache *cache, const SetKey &key)
{
    auto found = cache->sets.find(key);
    if (found != cache->sets.end())
        set_make_live(cache, &found->second, question_is_open(cache, key));
}

CacheChange change_of(CacheChangeKind kind, const Entry *entry)
{
    return CacheChange{kind, entry->interface_index, entry->record};
}

// Counts a held PTR or SRV among those that name its target, or no longer (`names` false).
void entry_set_naming(MdnsCache *cache, Entry *entry, bool names)
{
    const RecordType type = entry->record.type;
    if ((type != RecordType::ptr && type != RecordType::srv) || entry->names == names)
        return;
    entry->names = names;
    const NameKey key{entry->interface_index, entry->record.target};
    if (names) {
        NamedByHeld &named = cache->named_by_held[key];
        (type == RecordType::ptr ? named.ptrs : named.srvs)++;
        return;
    }
    auto found = cache->named_by_held.find(key);
    (type == RecordType::ptr ? found->second.ptrs : found->second.srvs)--;
    if (found->second.ptrs == 0 && found->second.srvs == 0)
        cache->named_by_held.erase(found);
}

// Unlinks and frees the entry; `entry` dangles after it.
void entry_remove(MdnsCache *cache, Entry *entry)
{
    entry_set_naming(cache, entry, false);
    order_erase(cache, entry);
    RecordSet *set = entry->set;
    Entry *last = set->entries.back();
    set->entries[entry->set_slot] = last;
    last->set_slot = entry->set_slot;
    set->entries.pop_back();
    if (set->entries.empty())
        cache->sets.erase(set_key(entry->interface_index, entry->record));
    cache->bytes -= entry->bytes;
    // The table's key points into the entry: found first, then erased, so that nothing compares with a freed key.
    cache->entries.erase(cache->entries.find(EntryKey{entry->interface_index, &entry->record}));
}

// Frees the idle entries nearest their end until `bytes` more fit under both bounds; FALSE, and nothing evicted,
// when even all of them would not make the room.
gboolean make_room(MdnsCache *cache, size_t bytes, std::vector<CacheChange> *changes)
{
    const size_t live_records = cache->entries.size() - cache->idle_order.size();
    const size_t live_bytes = cache->bytes - cache->idle_bytes;
    if (live_records + 1 > CACHE_RECORDS_MAX || live_bytes + bytes > CACHE_BYTES_MAX)
        return FALSE;
    while (cache->entries.size() + 1 > CACHE_RECORDS_MAX || cache->bytes + bytes > CACHE_BYTES_MAX) {
        Entry *oldest = cache->idle_order.begin()->second;
        changes->push_back(change_of(CacheChangeKind::evicted, oldest));
        entry_remove(cache, oldest);
    }
    return TRUE;
}

gint64 end_of_ttl(gint64 now_msec, uint32_t ttl)
{
    return now_msec + gint64(ttl) * MSEC_PER_SEC;
}

void entry_insert(MdnsCache *cache, guint32 interface_index, const Record &record, gint64 now_msec,
                  std::vector<CacheChange> *changes)
{
    const size_t bytes = cache_entry_bytes(record);
    if (!make_room(cache, bytes, changes)) {
        cache->dropped_full++;
        return;
    }
    auto entry = std::make_unique<Entry>();
    entry->interface_index = interface_index;
    entry->record = record;
    entry->received_msec = now_msec;
    entry->expires_msec = end_of_ttl(now_msec, record.ttl);
    entry->serial = cache->next_serial++;
    entry->bytes = bytes;
    const SetKey key = set_key(interface_index, record);
    auto [found, created] = cache->sets.try_emplace(key);
    RecordSet *set = &found->second;
    if (created)
        set->live = question_is_open(cache, key);
    entry->set = set;
    entry->set_slot = set->entries.size();
    set->entries.push_back(entry.get());
    order_insert(cache, entry.get());
    cache->bytes += bytes;
    changes->push_back(change_of(CacheChangeKind::added, entry.get()));
    Entry *held = entry.get();
    cache->entries.emplace(EntryKey{interface_index, &held->record}, std::move(entry));
    entry_set_naming(cache, held, true);
}

// Puts an entry into its last second, unless it is there already (a second goodbye does not prolong it) or past its
// end, which the expiry has not reached yet: a retirement never lengthens a life.
void entry_retire(MdnsCache *cache, Entry *entry, gint64 now_msec, CacheChangeKind kind,
                  std::vector<CacheChange> *changes)
{
    if (entry->last_second || entry->expires_msec <= now_msec)
        return;
    entry->last_second = true;
    entry_set_naming(cache, entry, false);
    entry->record.ttl = 1;
    entry_set_expiry(cache, entry, MIN(entry->expires_msec, now_msec + CACHE_LAST_LIFE_MSEC));
    changes->push_back(change_of(kind, entry));
}

// The rest of the set of a cache-flush record: every record of its name, type and class on its interface heard more
// than a second before ends in a second. The record itself, and the rest of its packet, were heard just now.
void flush_set(MdnsCache *cache, guint32 interface_index, const Record &record, gint64 now_msec,
               std::vector<CacheChange> *changes)
{
    auto found = cache->sets.find(set_key(interface_index, record));
    if (found == cache->sets.end())
        return;
    for (Entry *entry : found->second.entries)
        if (entry->record.rclass == record.rclass && entry->received_msec < now_msec - CACHE_FLUSH_GRACE_MSEC)
            entry_retire(cache, entry, now_msec, CacheChangeKind::flushed, changes);
}

// A PTR's cache-flush bit is not believed: PTR records name the instances of a service type, which many responders
// share, and one responder's flush would retire the instances of all the others.
bool is_unique(const Record &record)
{
    return record.cache_flush && record.type != RecordType::ptr;
}

void apply_record(MdnsCache *cache, guint32 interface_index, const Record &record, gint64 now_msec,
                  std::vector<CacheChange> *changes)
{
    auto found = cache->entries.find(EntryKey{interface_index, &record});
    Entry *held = found == cache->entries.end() ? nullptr : found->second.get();
    // A goodbye says only that this record is gone, whatever its cache-flush bit: the rest of its set stays.
    if (record.ttl == 0) {
        if (held != nullptr)
            entry_retire(cache, held, now_msec, CacheChangeKind::goodbye, changes);
        return;
    }
    if (held == nullptr)
        return entry_insert(cache, interface_index, record, now_msec, changes);
    // Past its end, though the expiry has not run yet: lookups no longer show it, so it comes back.
    const bool revived = held->last_second || held->expires_msec <= now_msec;
    held->record = record;
    held->received_msec = now_msec;
    held->last_second = false;
    entry_set_naming(cache, held, true);
    entry_set_expiry(cache, held, end_of_ttl(now_msec, record.ttl));
    changes->push_back(change_of(revived ? CacheChangeKind::added : CacheChangeKind::refreshed, held));
}

// News of what is held: the record itself, or for a unique record any of its set (its new data).
bool is_held(const MdnsCache *cache, guint32 interface_index, const Record &record)
{
    if (cache->entries.contains(EntryKey{interface_index, &record}))
        return true;
    if (!is_unique(record))
        return false;
    auto found = cache->sets.find(set_key(interface_index, record));
    if (found == cache->sets.end())
        return false;
    for (const Entry *entry : found->second.entries)
        if (entry->record.rclass == record.rclass)
            return true;
    return false;
}

using NamedTypes = std::unordered_map<Name, unsigned, decltype([](const Name &n) { return name_hash(n); }),
                                      decltype([](const Name &a, const Name &b) { return name_equal(a, b); })>;

// Lets in what a kept record names; TRUE when that is something new.
bool note_named(NamedTypes *named, const Record &record)
{
    if (record.ttl == 0)
        return false;
    const unsigned types = record.type == RecordType::ptr   ? NAMED_BY_PTR
                           : record.type == RecordType::srv ? NAMED_BY_SRV
                                                            : 0;
    if (types == 0)
        return false;
    unsigned &known = (*named)[record.target];
    const bool news = (known | types) != known;
    known |= types;
    return news;
}

bool is_named(const NamedTypes &named, const Record &record)
{
    auto found = named.find(record.name);
    return found != named.end() && (found->second & type_bit(record.type)) != 0;
}

// A responder cuts a long answer into packets wherever one fills up, so an instance's PTR may come at the end of one
// packet and its SRV at the start of the next, or an SRV and its host's address: what a held record names is let in
// from a later packet too. Asked for again instead, it would come only a second later, as a responder multicasts a
// record at most once a second.
bool is_named_by_held(const MdnsCache *cache, guint32 interface_index, const Record &record)
{
    auto found = cache->named_by_held.find(NameKey{interface_index, record.name});
    if (found == cache->named_by_held.end())
        return false;
    const unsigned types = (found->second.ptrs > 0 ? NAMED_BY_PTR : 0) | (found->second.srvs > 0 ? NAMED_BY_SRV : 0);
    return (types & type_bit(record.type)) != 0;
}

// Which of the packet's records the cache takes: those that answer an open question, are news of a held record or
// are named by one, then, until nothing more comes in, those that a taken record names.
std::vector<bool> records_kept(const MdnsCache *cache, guint32 interface_index, const std::vector<const Record *> &all)
{
    std::vector<bool> kept(all.size(), false);
    NamedTypes named;
    for (size_t i = 0; i < all.size(); i++) {
        const Record &record = *all[i];
        kept[i] = question_is_open(cache, set_key(interface_index, record)) ||
                  is_held(cache, interface_index, record) || is_named_by_held(cache, interface_index, record);
        if (kept[i])
            note_named(&named, record);
    }
    for (bool grown = !named.empty(); grown;) {
        grown = false;
        for (size_t i = 0; i < all.size(); i++) {
            if (kept[i] || !is_named(named, *all[i]))
                continue;
            kept[i] = true;
            grown |= note_named(&named, *all[i]);
        }
    }
    return kept;
}

uint32_t seconds_left(const Entry *entry, gint64 now_msec, bool round_up)
{
    const gint64 left_msec = entry->expires_msec - now_msec;
    return uint32_t(round_up ? (left_msec + MSEC_PER_SEC - 1) / MSEC_PER_SEC : left_msec / MSEC_PER_SEC);
}

const RecordSet *set_find(const MdnsCache *cache, guint32 interface_index, const Name &name, RecordType type)
{
    auto found = cache->sets.find(SetKey{interface_index, name, type});
    return found == cache->sets.end() ? nullptr : &found->second;
}

// The records of (interface, name, type) that `take` takes, each with the seconds it has left, rounded up or down.
template <typename Take>
std::vector<Record> held_records(const MdnsCache *cache, guint32 interface_index, const Name &name, RecordType type,
                                 gint64 now_msec, bool round_up, Take take)
{
    std::vector<Record> records;
    const RecordSet *set = set_find(cache, interface_index, name, type);
    if (set == nullptr)
        return records;
    for (const Entry *entry : set->entries) {
        if (!take(entry))
            continue;
        records.push_back(entry->record);
        records.back().ttl = seconds_left(entry, now_msec, round_up);
    }
    return records;
}

} // namespace

namespace dnssd_mdns
{

size_t SetKeyHash::operator()(const SetKey &key) const noexcept
{
    return mix(mix(name_hash(key.name), key.interface_index), size_t(key.type));
}

bool SetKeyEqual::operator()(const SetKey &a, const SetKey &b) const noexcept
{
    return a.interface_index == b.interface_index && a.type == b.type && name_equal(a.name, b.name);
}

MdnsCache *mdns_cache_new(void)
{
    return new MdnsCache;
}

void mdns_cache_free(MdnsCache *cache)
{
    g_assert(cache != nullptr);
    delete cache;
}

void mdns_cache_question_open(MdnsCache *cache, guint32 interface_index, const Name &name, RecordType type)
{
    SetKey key{interface_index, name, type};
    if (cache->questions[key]++ == 0)
        set_refresh_liveness(cache, key);
    NameKey name_key{interface_index, name};
    if (cache->asked_names[name_key]++ == 0)
        set_refresh_liveness(cache, SetKey{interface_index, name, RecordType::nsec});
}

void mdns_cache_question_close(MdnsCache *cache, guint32 interface_index, const Name &name, RecordType type)
{
    SetKey key{interface_index, name, type};
    auto question = cache->questions.find(key);
    g_assert(question != cache->questions.end()); // a close without its open
    if (--question->second == 0) {
        cache->questions.erase(question);
        set_refresh_liveness(cache, key);
    }
    NameKey name_key{interface_index, name};
    auto asked = cache->asked_names.find(name_key);
    if (--asked->second == 0) {
        cache->asked_names.erase(asked);
        set_refresh_liveness(cache, SetKey{interface_index, name, RecordType::nsec});
    }
}

gboolean mdns_cache_add_response(MdnsCache *cache, guint32 interface_index, const Message &message, gint64 now_msec,
                                 std::vector<CacheChange> *changes, GError **error)
{
    if ((message.flags & FLAG_RESPONSE) == 0) {
        g_set_error_literal(error, DNSSD_MDNS_CACHE_ERROR, int(CacheError::not_response),
                            "A query's records are not taken into the cache");
        return FALSE;
    }
    std::vector<const Record *> all;
    for (const std::vector<Record> *section : {&message.answers, &message.authorities, &message.additionals})
        for (const Record &record : *section)
            all.push_back(&record);
    const std::vector<bool> kept = records_kept(cache, interface_index, all);
    for (size_t i = 0; i < all.size(); i++) {
        if (kept[i])
            apply_record(cache, interface_index, *all[i], now_msec, changes);
        else
            cache->not_asked++;
    }
    // Flushed only once the whole packet is in: a set announced again in one packet is heard now, all of it, and
    // none of its records retires another.
    for (size_t i = 0; i < all.size(); i++)
        if (kept[i] && all[i]->ttl != 0 && is_unique(*all[i]))
            flush_set(cache, interface_index, *all[i], now_msec, changes);
    return TRUE;
}

void mdns_cache_expire(MdnsCache *cache, gint64 now_msec, std::vector<CacheChange> *changes)
{
    for (auto *order : {&cache->live_order, &cache->idle_order}) {
        while (!order->empty() && order->begin()->first.first <= now_msec) {
            Entry *entry = order->begin()->second;
            changes->push_back(
                change_of(entry->last_second ? CacheChangeKind::removed : CacheChangeKind::expired, entry));
            entry_remove(cache, entry);
        }
    }
}

gboolean mdns_cache_next_expiry(const MdnsCache *cache, gint64 *at_msec)
{
    if (cache->live_order.empty() && cache->idle_order.empty())
        return FALSE;
    gint64 next = G_MAXINT64;
    for (const auto *order : {&cache->live_order, &cache->idle_order})
        if (!order->empty())
            next = MIN(next, order->begin()->first.first);
    *at_msec = next;
    return TRUE;
}

std::vector<Record> mdns_cache_lookup(const MdnsCache *cache, guint32 interface_index, const Name &name,
                                      RecordType type, gint64 now_msec)
{
    // An entry that has ended stays until mdns_cache_expire runs, and is none.
    return held_records(cache, interface_index, name, type, now_msec, true,
                        [now_msec](const Entry *entry) { return entry->expires_msec > now_msec; });
}

std::vector<Record> mdns_cache_known_answers(const MdnsCache *cache, guint32 interface_index, const Name &name,
                                             RecordType type, gint64 now_msec)
{
    return held_records(cache, interface_index, name, type, now_msec, false, [now_msec](const Entry *entry) {
        const gint64 left_msec = entry->expires_msec - now_msec;
        // A known answer of TTL 0 would read as a goodbye.
        return !entry->last_second && 2 * left_msec > gint64(entry->record.ttl) * MSEC_PER_SEC &&
               left_msec >= MSEC_PER_SEC;
    });
}

CacheStats mdns_cache_stats(const MdnsCache *cache)
{
    return CacheStats{cache->entries.size(), cache->bytes, cache->dropped_full, cache->not_asked};
}

} // namespace dnssd_mdns
