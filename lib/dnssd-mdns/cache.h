// The querier's record cache (cache.cpp), by value: the records heard in responses that answer what the querier asks,
// with their lifetimes. It keeps no clock of its own: every call that depends on the time takes the monotonic time
// in milliseconds, so its caller decides when "now" is and sets one timer for the next expiry.
//
// What enters: a record of a response that answers a question the caller has open on that interface, a record of
// the same packet that a kept record names (a PTR's instance: its SRV, TXT and NSEC; an SRV's host: its A, AAAA and
// NSEC), and news of a record already held (its refresh, its goodbye, a unique record's new data). Nothing else.
#ifndef DNSSD_MDNS_CACHE_H
#define DNSSD_MDNS_CACHE_H

#include "message.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dnssd_mdns
{

// --- the facts the cache's numbers answer to ---

// A record heard with TTL 0, or one a cache-flush retires, lives this long more (RFC 6762 §10.1, §10.2), so that
// another responder of the same record can still answer for it.
constexpr gint64 CACHE_LAST_LIFE_MSEC = 1000;
// A cache-flush record retires only the records of its set heard longer ago than this: the set's other records come
// in the same packet or just after it.
constexpr gint64 CACHE_FLUSH_GRACE_MSEC = 1000;

// --- the bounds ---

// Records: a network of 2500 hosts with two service types each holds, per interface, a PTR, an SRV and a TXT per
// service (3 x 5000 = 15 000) and an A, an AAAA and an NSEC per host (3 x 2500 = 7500), 22 500 in all (20 000 with
// IPv4-only hosts); on two interfaces 45 000. The bound leaves a good third more, for hosts with a second IPv6
// address and a few more services.
#ifdef DNSSD_MDNS_CACHE_RECORDS_MAX
constexpr size_t CACHE_RECORDS_MAX = DNSSD_MDNS_CACHE_RECORDS_MAX;
#else
constexpr size_t CACHE_RECORDS_MAX = 65536;
static_assert(CACHE_RECORDS_MAX >= 2 * (3 * 5000 + 3 * 2500) * 4 / 3);
#endif
// What one entry costs beside the bytes of its names and its TXT data (cache_entry_bytes, which counts its own name
// twice: its set keeps a copy): the entry itself (its record, times and links, under 300 bytes on a 64-bit build),
// its nodes in the cache's tables and orders, the set most unique records have to themselves, and for a PTR or an
// SRV the count of the held records that name its target.
constexpr size_t CACHE_ENTRY_OVERHEAD_BYTES = 672;
// Bytes: the 45 000 records above at that overhead, with names of about 60 bytes (an instance's name and its
// host's, one of them twice) and a TXT of 200 bytes for each of the 10 000 services, come to about 39 MB; the
// bound leaves room for longer names and larger TXT records, and keeps a flood of the largest TXT records a packet
// can carry (nearly 9000 bytes each) to about 5000 of them.
#ifdef DNSSD_MDNS_CACHE_BYTES_MAX
constexpr size_t CACHE_BYTES_MAX = DNSSD_MDNS_CACHE_BYTES_MAX;
#else
constexpr size_t CACHE_BYTES_MAX = size_t(48) << 20;
static_assert(CACHE_BYTES_MAX >= 45000 * (CACHE_ENTRY_OVERHEAD_BYTES + 3 * 60) + 10000 * 200);
#endif

// The estimate of one entry's memory that the byte bound counts.
size_t cache_entry_bytes(const Record &record);

// --- the cache ---

// A record set, or a question: what a question asks for and a record answers.
struct SetKey {
    guint32 interface_index = 0;
    Name name;
    RecordType type = RecordType::a;
};
struct SetKeyHash {
    size_t operator()(const SetKey &key) const noexcept;
};
struct SetKeyEqual {
    bool operator()(const SetKey &a, const SetKey &b) const noexcept;
};

struct MdnsCache;

MdnsCache *mdns_cache_new(void);
void mdns_cache_free(MdnsCache *cache);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(MdnsCache, mdns_cache_free)

// Questions are counted: each open is matched by one close. A closed question's records stay until they expire,
// but lose their place under the bounds to the records of open questions.
void mdns_cache_question_open(MdnsCache *cache, guint32 interface_index, const Name &name, RecordType type);
void mdns_cache_question_close(MdnsCache *cache, guint32 interface_index, const Name &name, RecordType type);

// What happened to one held record. `record` is as it was heard, with the TTL it was heard with (1 after a goodbye
// or a flush), its cache-flush bit as it came.
enum class CacheChangeKind {
    added,     // held from now on: new, or heard again within its last second
    refreshed, // heard again while alive: its TTL starts over
    goodbye,   // its responder said it is gone: removed in its last second
    flushed,   // a cache-flush record of its set left it out: removed in its last second
    expired,   // removed at the end of its TTL, without a goodbye or a flush
    removed,   // removed at the end of its last second (after a goodbye or a flush)
    evicted,   // removed to make room under the bounds
};
struct CacheChange {
    CacheChangeKind kind = CacheChangeKind::added;
    guint32 interface_index = 0;
    Record record;
};

enum class CacheError {
    not_response, // a query: the records other queriers list as known answers are theirs, not news
};
GQuark mdns_cache_error_quark(void);
#define DNSSD_MDNS_CACHE_ERROR (dnssd_mdns::mdns_cache_error_quark())

// Takes what a response heard on `interface_index` at `now_msec` says, every section alike, and appends to `changes`
// what it changed, in the order of the packet's records, then what their cache-flush bits retired. FALSE with
// `error` set, and nothing changed, for a message that is not a response.
gboolean mdns_cache_add_response(MdnsCache *cache, guint32 interface_index, const Message &message, gint64 now_msec,
                                 std::vector<CacheChange> *changes, GError **error);

// Removes every record whose life has ended at `now_msec`, and appends each to `changes` (expired or removed).
void mdns_cache_expire(MdnsCache *cache, gint64 now_msec, std::vector<CacheChange> *changes);
// FALSE when nothing is held; else the monotonic time at which mdns_cache_expire has the next record to remove.
gboolean mdns_cache_next_expiry(const MdnsCache *cache, gint64 *at_msec);

// The records held for (interface, name, type) at `now_msec`, each with the seconds it has left, rounded up (a record
// in its last second has TTL 1): a held record never reads as a goodbye.
std::vector<Record> mdns_cache_lookup(const MdnsCache *cache, guint32 interface_index, const Name &name,
                                      RecordType type, gint64 now_msec);
// The known answers for a query on (interface, name, type) at `now_msec`: the records held with more than half their
// TTL left, each with the seconds it has left, rounded down (RFC 6762 §7.1). A record in its last second is none:
// listing it would keep its other responders from answering for it; nor is one with under a second left, which would
// go out with TTL 0, a goodbye.
std::vector<Record> mdns_cache_known_answers(const MdnsCache *cache, guint32 interface_index, const Name &name,
                                             RecordType type, gint64 now_msec);

struct CacheStats {
    size_t records = 0;
    size_t bytes = 0;         // the sum of cache_entry_bytes over the records held
    guint64 dropped_full = 0; // new records dropped because every held one answers an open question
    guint64 not_asked = 0;    // records of responses that nobody asked for and no kept record named
};
CacheStats mdns_cache_stats(const MdnsCache *cache);

} // namespace dnssd_mdns

#endif // DNSSD_MDNS_CACHE_H
