// The record cache by value: responses and questions in, what it holds and what it says changed out, at times the
// tests choose. Built with small bounds (CMakeLists.txt), so that the bounds' cases take a handful of records.
#include "cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using namespace dnssd_mdns;

constexpr guint32 IF_A = 2, IF_B = 3;
constexpr uint32_t HOST_TTL = 120, SERVICE_TTL = 4500;
constexpr const char SERVICE[] = "_ipp._tcp.local";

Name name_of(std::string_view dotted)
{
    std::vector<std::string_view> labels;
    for (size_t start = 0; start <= dotted.size();) {
        const size_t dot = std::min(dotted.find('.', start), dotted.size());
        labels.push_back(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    Name name;
    EXPECT_TRUE(name_from_labels(labels, &name)) << dotted;
    return name;
}

std::string dotted_of(const Name &name)
{
    std::string dotted;
    for (size_t at = 0; at < name.wire.size() && name.wire[at] != 0; at += 1 + size_t(name.wire[at]))
        dotted += (dotted.empty() ? "" : ".") + name.wire.substr(at + 1, size_t(name.wire[at]));
    return dotted;
}

Record record_of(RecordType type, const char *name, uint32_t ttl)
{
    Record record;
    record.type = type;
    record.name = name_of(name);
    record.ttl = ttl;
    record.cache_flush = type != RecordType::ptr; // as responders send them
    return record;
}
Record ptr(const char *service, const char *instance, uint32_t ttl = SERVICE_TTL)
{
    Record record = record_of(RecordType::ptr, service, ttl);
    record.target = name_of(instance);
    return record;
}
Record srv(const char *instance, const char *host, uint16_t port, uint32_t ttl = HOST_TTL)
{
    Record record = record_of(RecordType::srv, instance, ttl);
    record.target = name_of(host);
    record.port = port;
    return record;
}
Record txt(const char *instance, std::string data, uint32_t ttl = SERVICE_TTL)
{
    Record record = record_of(RecordType::txt, instance, ttl);
    record.txt = std::move(data);
    return record;
}
Record a(const char *host, uint8_t last_byte, uint32_t ttl = HOST_TTL)
{
    Record record = record_of(RecordType::a, host, ttl);
    record.address = {10, 0, 0, last_byte};
    return record;
}
Record aaaa(const char *host, uint32_t ttl = HOST_TTL)
{
    Record record = record_of(RecordType::aaaa, host, ttl);
    record.address = {0xfe, 0x80, 15, 1};
    return record;
}
Record nsec(const char *name, uint32_t ttl = HOST_TTL)
{
    Record record = record_of(RecordType::nsec, name, ttl);
    record.next_name = record.name;
    return record;
}
Record goodbye(Record record)
{
    record.ttl = 0;
    return record;
}
Record shared(Record record)
{
    record.cache_flush = false;
    return record;
}
Record unique(Record record)
{
    record.cache_flush = true;
    return record;
}

std::string rdata_text(const Record &record)
{
    switch (record.type) {
    case RecordType::ptr:
        return dotted_of(record.target);
    case RecordType::srv:
        return dotted_of(record.target) + ":" + std::to_string(record.port);
    case RecordType::txt:
        return record.txt.size() < 16 ? record.txt : std::to_string(record.txt.size()) + " bytes";
    case RecordType::a:
        return "10.0.0." + std::to_string(record.address[3]);
    case RecordType::aaaa:
        return "fe80::f01";
    case RecordType::nsec:
        return "nsec";
    }
    return "?";
}
const char *type_text(RecordType type)
{
    switch (type) {
    case RecordType::a:
        return "A";
    case RecordType::ptr:
        return "PTR";
    case RecordType::txt:
        return "TXT";
    case RecordType::aaaa:
        return "AAAA";
    case RecordType::srv:
        return "SRV";
    case RecordType::nsec:
        return "NSEC";
    }
    return "?";
}
std::string record_text(const Record &record)
{
    return std::string(type_text(record.type)) + " " + dotted_of(record.name) + " " + rdata_text(record);
}
const char *kind_text(CacheChangeKind kind)
{
    switch (kind) {
    case CacheChangeKind::added:
        return "added";
    case CacheChangeKind::refreshed:
        return "refreshed";
    case CacheChangeKind::goodbye:
        return "goodbye";
    case CacheChangeKind::flushed:
        return "flushed";
    case CacheChangeKind::expired:
        return "expired";
    case CacheChangeKind::removed:
        return "removed";
    case CacheChangeKind::evicted:
        return "evicted";
    }
    return "?";
}
std::vector<std::string> changes_text(const std::vector<CacheChange> &changes)
{
    std::vector<std::string> texts;
    for (const CacheChange &change : changes)
        texts.push_back(std::string(kind_text(change.kind)) + " " + record_text(change.record) +
                        (change.interface_index == IF_A ? "" : " on B"));
    return texts;
}

Message response_of(std::vector<Record> answers, std::vector<Record> additionals = {})
{
    Message message;
    message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    message.answers = std::move(answers);
    message.additionals = std::move(additionals);
    return message;
}

std::vector<CacheChange> hear(MdnsCache *cache, guint32 interface_index, const Message &message, gint64 now_msec)
{
    std::vector<CacheChange> changes;
    mdns_cache_expire(cache, now_msec, &changes);
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(mdns_cache_add_response(cache, interface_index, message, now_msec, &changes, &error));
    return changes;
}

// What the cache holds for (IF_A, name, type) at `now_msec`, as "RDATA ttl SECONDS": without the expiry's run, as a
// provider may look before its timer has fired.
std::vector<std::string> held(const MdnsCache *cache, const Name &name, RecordType type, gint64 now_msec)
{
    std::vector<std::string> texts;
    for (const Record &record : mdns_cache_lookup(cache, IF_A, name, type, now_msec))
        texts.push_back(rdata_text(record) + " ttl " + std::to_string(record.ttl));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// --- lifetimes: TTL, goodbye, cache-flush ---

struct Heard {
    gint64 at_msec;
    guint32 interface_index;
    std::vector<Record> records;
};
struct LifetimeCase {
    const char *what;
    std::vector<Heard> heard; // the first record's name and type are the ones looked up
    gint64 check_msec;
    std::vector<std::string> held;
};

const LifetimeCase LIFETIMES[] = {
    {"alive until its TTL ends", {{0, IF_A, {a("host1.local", 1)}}}, 119999, {"10.0.0.1 ttl 1"}},
    {"gone when its TTL ends", {{0, IF_A, {a("host1.local", 1)}}}, 120000, {}},
    {"heard again: its TTL starts over",
     {{0, IF_A, {a("host1.local", 1)}}, {60000, IF_A, {a("host1.local", 1)}}},
     150000,
     {"10.0.0.1 ttl 30"}},
    {"heard over IPv4 and IPv6 on one interface: one record",
     {{0, IF_A, {a("host1.local", 1)}}, {5, IF_A, {a("host1.local", 1)}}},
     1000,
     {"10.0.0.1 ttl 120"}},
    {"names compare without case: heard again",
     {{0, IF_A, {a("host1.local", 1)}}, {5000, IF_A, {a("Host1.LOCAL", 1)}}},
     5500,
     {"10.0.0.1 ttl 120"}},
    {"a goodbye leaves a second",
     {{0, IF_A, {a("host1.local", 1)}}, {10000, IF_A, {goodbye(a("host1.local", 1))}}},
     10999,
     {"10.0.0.1 ttl 1"}},
    {"a goodbye's record gone after its second",
     {{0, IF_A, {a("host1.local", 1)}}, {10000, IF_A, {goodbye(a("host1.local", 1))}}},
     11000,
     {}},
    {"a goodbye never lengthens a life",
     {{0, IF_A, {a("host1.local", 1, 1)}}, {500, IF_A, {goodbye(a("host1.local", 1))}}},
     1200,
     {}},
    {"a goodbye for a record not held adds nothing", {{0, IF_A, {goodbye(a("host1.local", 1))}}}, 500, {}},
    {"heard again in its last second: alive again",
     {{0, IF_A, {a("host1.local", 1)}},
      {10000, IF_A, {goodbye(a("host1.local", 1))}},
      {10500, IF_A, {a("host1.local", 1)}}},
     20000,
     {"10.0.0.1 ttl 111"}},
    {"a cache-flush retires its set's records heard over a second before",
     {{0, IF_A, {a("host1.local", 1)}}, {1001, IF_A, {a("host1.local", 2)}}},
     1500,
     {"10.0.0.1 ttl 1", "10.0.0.2 ttl 120"}},
    {"a flushed record gone a second later",
     {{0, IF_A, {a("host1.local", 1)}}, {1001, IF_A, {a("host1.local", 2)}}},
     2001,
     {"10.0.0.2 ttl 119"}},
    {"a cache-flush keeps records heard within the second",
     {{0, IF_A, {a("host1.local", 1)}}, {1000, IF_A, {a("host1.local", 2)}}},
     1500,
     {"10.0.0.1 ttl 119", "10.0.0.2 ttl 120"}},
    {"a cache-flush keeps the record it carries",
     {{0, IF_A, {a("host1.local", 1), a("host1.local", 2)}}, {5000, IF_A, {a("host1.local", 1)}}},
     5500,
     {"10.0.0.1 ttl 120", "10.0.0.2 ttl 1"}},
    {"a cache-flush keeps the other interface's records",
     {{0, IF_A, {a("host1.local", 1)}}, {5000, IF_B, {a("host1.local", 2)}}},
     6000,
     {"10.0.0.1 ttl 114"}},
    {"a record without the bit retires nothing",
     {{0, IF_A, {a("host1.local", 1)}}, {5000, IF_A, {shared(a("host1.local", 2))}}},
     6000,
     {"10.0.0.1 ttl 114", "10.0.0.2 ttl 119"}},
    {"a goodbye with the bit retires nothing else",
     {{0, IF_A, {a("host1.local", 1), a("host1.local", 2)}}, {5000, IF_A, {goodbye(a("host1.local", 2))}}},
     5500,
     {"10.0.0.1 ttl 115", "10.0.0.2 ttl 1"}},
    {"a PTR with the bit retires no other instance",
     {{0, IF_A, {ptr(SERVICE, "P1._ipp._tcp.local")}}, {5000, IF_A, {unique(ptr(SERVICE, "P2._ipp._tcp.local"))}}},
     6000,
     {"P1._ipp._tcp.local ttl 4494", "P2._ipp._tcp.local ttl 4499"}},
};

TEST(CacheLifetime, RecordsLiveByTheirTtlGoodbyesAndCacheFlushes)
{
    for (const LifetimeCase &c : LIFETIMES) {
        SCOPED_TRACE(c.what);
        g_autoptr(MdnsCache) cache = mdns_cache_new();
        const Record &probe = c.heard.front().records.front();
        for (guint32 interface_index : {IF_A, IF_B})
            mdns_cache_question_open(cache, interface_index, probe.name, probe.type);
        for (const Heard &heard : c.heard)
            hear(cache, heard.interface_index, response_of(heard.records), heard.at_msec);
        EXPECT_EQ(held(cache, probe.name, probe.type, c.check_msec), c.held);
    }
}

// What the caller hears, step by step on one cache: the kinds a provider turns into "came", "changed" and "went".
TEST(CacheLifetime, ChangesSayWhatCameChangedAndWent)
{
    g_autoptr(MdnsCache) cache = mdns_cache_new();
    const char *instance = "P1._ipp._tcp.local";
    mdns_cache_question_open(cache, IF_A, name_of(instance), RecordType::srv);
    mdns_cache_question_open(cache, IF_A, name_of("host1.local"), RecordType::a);
    struct Step {
        gint64 at_msec;
        std::vector<Record> records; // none: only the expiry runs, else only the records are heard
        bool close_srv_question;     // before the records are heard
        std::vector<std::string> changes;
    };
    const Step steps[] = {
        {0, {srv(instance, "host1.local", 631)}, false, {"added SRV P1._ipp._tcp.local host1.local:631"}},
        {2000, {srv(instance, "host1.local", 631)}, false, {"refreshed SRV P1._ipp._tcp.local host1.local:631"}},
        // A record held stays current once its question is closed: its new data, its goodbye.
        {4000,
         {srv(instance, "host1.local", 8631)},
         true,
         {"added SRV P1._ipp._tcp.local host1.local:8631", "flushed SRV P1._ipp._tcp.local host1.local:631"}},
        {5000, {}, false, {"removed SRV P1._ipp._tcp.local host1.local:631"}},
        {6000,
         {goodbye(srv(instance, "host1.local", 8631))},
         false,
         {"goodbye SRV P1._ipp._tcp.local host1.local:8631"}},
        {6500, {srv(instance, "host1.local", 8631)}, false, {"added SRV P1._ipp._tcp.local host1.local:8631"}},
        {126500, {}, false, {"expired SRV P1._ipp._tcp.local host1.local:8631"}},
        // A set announced again in one packet: nothing of it retires the rest.
        {130000,
         {a("host1.local", 1), a("host1.local", 2)},
         false,
         {"added A host1.local 10.0.0.1", "added A host1.local 10.0.0.2"}},
        {135000,
         {a("host1.local", 1), a("host1.local", 2)},
         false,
         {"refreshed A host1.local 10.0.0.1", "refreshed A host1.local 10.0.0.2"}},
        // Past its end, before the expiry has run: a lookup no longer shows it, so it comes again.
        {260000, {a("host1.local", 1)}, false, {"added A host1.local 10.0.0.1"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.at_msec);
        if (step.close_srv_question)
            mdns_cache_question_close(cache, IF_A, name_of(instance), RecordType::srv);
        std::vector<CacheChange> changes;
        g_autoptr(GError) error = nullptr;
        if (step.records.empty())
            mdns_cache_expire(cache, step.at_msec, &changes);
        else
            EXPECT_TRUE(
                mdns_cache_add_response(cache, IF_A, response_of(step.records), step.at_msec, &changes, &error));
        EXPECT_EQ(changes_text(changes), step.changes);
    }
}

TEST(CacheLifetime, NextExpiryIsTheEarliestEnd)
{
    g_autoptr(MdnsCache) cache = mdns_cache_new();
    gint64 at_msec = 0;
    EXPECT_FALSE(mdns_cache_next_expiry(cache, &at_msec));
    mdns_cache_question_open(cache, IF_A, name_of(SERVICE), RecordType::ptr);
    hear(cache, IF_A, response_of({ptr(SERVICE, "P1._ipp._tcp.local"), ptr(SERVICE, "P2._ipp._tcp.local", 120)}), 0);
    ASSERT_TRUE(mdns_cache_next_expiry(cache, &at_msec));
    EXPECT_EQ(at_msec, 120000);
    hear(cache, IF_A, response_of({goodbye(ptr(SERVICE, "P1._ipp._tcp.local"))}), 1000);
    ASSERT_TRUE(mdns_cache_next_expiry(cache, &at_msec));
    EXPECT_EQ(at_msec, 2000);
    std::vector<CacheChange> changes;
    mdns_cache_expire(cache, 120000, &changes);
    EXPECT_EQ(changes_text(changes), (std::vector<std::string>{"removed PTR _ipp._tcp.local P1._ipp._tcp.local",
                                                               "expired PTR _ipp._tcp.local P2._ipp._tcp.local"}));
    EXPECT_FALSE(mdns_cache_next_expiry(cache, &at_msec));
}

// --- what is kept ---

struct Ask {
    guint32 interface_index;
    const char *name;
    RecordType type;
};
struct AdmissionCase {
    const char *what;
    std::vector<Ask> questions;
    std::vector<Record> answers, additionals; // heard on IF_A
    std::vector<std::string> added;
};

const AdmissionCase ADMISSIONS[] = {
    {"an answer to an open question",
     {{IF_A, "host1.local", RecordType::a}},
     {a("host1.local", 1)},
     {},
     {"A host1.local 10.0.0.1"}},
    {"a record nobody asked for", {{IF_A, "host1.local", RecordType::a}}, {a("host2.local", 1)}, {}, {}},
    {"a record of a type nobody asked for", {{IF_A, "host1.local", RecordType::a}}, {aaaa("host1.local")}, {}, {}},
    {"an answer to a question on another interface",
     {{IF_B, "host1.local", RecordType::a}},
     {a("host1.local", 1)},
     {},
     {}},
    {"a browse's answer with its instance and host in one packet",
     {{IF_A, SERVICE, RecordType::ptr}},
     {ptr(SERVICE, "P1._ipp._tcp.local")},
     {srv("P1._ipp._tcp.local", "host1.local", 631), txt("P1._ipp._tcp.local", "rp=ipp"), nsec("P1._ipp._tcp.local"),
      a("host1.local", 1), aaaa("host1.local"), nsec("host1.local")},
     {"PTR _ipp._tcp.local P1._ipp._tcp.local", "SRV P1._ipp._tcp.local host1.local:631",
      "TXT P1._ipp._tcp.local rp=ipp", "NSEC P1._ipp._tcp.local nsec", "A host1.local 10.0.0.1",
      "AAAA host1.local fe80::f01", "NSEC host1.local nsec"}},
    {"the same chain listed backwards",
     {{IF_A, SERVICE, RecordType::ptr}},
     {a("host1.local", 1), srv("P1._ipp._tcp.local", "host1.local", 631), ptr(SERVICE, "P1._ipp._tcp.local")},
     {},
     {"A host1.local 10.0.0.1", "SRV P1._ipp._tcp.local host1.local:631", "PTR _ipp._tcp.local P1._ipp._tcp.local"}},
    {"an address of a host no kept SRV names",
     {{IF_A, SERVICE, RecordType::ptr}},
     {ptr(SERVICE, "P1._ipp._tcp.local")},
     {srv("P1._ipp._tcp.local", "host1.local", 631), a("host2.local", 2)},
     {"PTR _ipp._tcp.local P1._ipp._tcp.local", "SRV P1._ipp._tcp.local host1.local:631"}},
    {"an SRV, and its host's address, of an instance whose PTR was not kept",
     {{IF_A, SERVICE, RecordType::ptr}},
     {ptr("_http._tcp.local", "W1._http._tcp.local")},
     {srv("W1._http._tcp.local", "host2.local", 80), a("host2.local", 2)},
     {}},
    {"an address named by a PTR alone",
     {{IF_A, SERVICE, RecordType::ptr}},
     {ptr(SERVICE, "host1.local")},
     {a("host1.local", 1)},
     {"PTR _ipp._tcp.local host1.local"}},
    {"what a goodbye names",
     {{IF_A, SERVICE, RecordType::ptr}},
     {goodbye(ptr(SERVICE, "P1._ipp._tcp.local"))},
     {srv("P1._ipp._tcp.local", "host1.local", 631)},
     {}},
    {"an NSEC that answers a question on its name",
     {{IF_A, "host1.local", RecordType::aaaa}},
     {},
     {nsec("host1.local")},
     {"NSEC host1.local nsec"}},
};

TEST(CacheAdmission, KeepsAnswersToOpenQuestionsAndWhatTheyName)
{
    for (const AdmissionCase &c : ADMISSIONS) {
        SCOPED_TRACE(c.what);
        g_autoptr(MdnsCache) cache = mdns_cache_new();
        for (const Ask &ask : c.questions)
            mdns_cache_question_open(cache, ask.interface_index, name_of(ask.name), ask.type);
        const Message message = response_of(c.answers, c.additionals);
        std::vector<std::string> added;
        for (const std::string &text : c.added)
            added.push_back("added " + text);
        EXPECT_EQ(changes_text(hear(cache, IF_A, message, 0)), added);
        EXPECT_EQ(mdns_cache_stats(cache).records, c.added.size());
    }
}

// A responder cuts a long answer into packets wherever one fills up: the records a held record names may come in
// the next packet. Each case opens the PTR question, hears its packets 10 ms apart, and the last one's additions are
// what it kept.
struct LaterPacketCase {
    const char *what;
    std::vector<std::vector<Record>> packets;
    std::vector<std::string> added; // by the last packet
};

const LaterPacketCase LATER_PACKETS[] = {
    {"an instance's SRV and TXT after its PTR",
     {{ptr(SERVICE, "P1._ipp._tcp.local")},
      {srv("P1._ipp._tcp.local", "host1.local", 631), txt("P1._ipp._tcp.local", "rp=ipp")}},
     {"SRV P1._ipp._tcp.local host1.local:631", "TXT P1._ipp._tcp.local rp=ipp"}},
    {"a host's addresses after its SRV",
     {{ptr(SERVICE, "P1._ipp._tcp.local"), srv("P1._ipp._tcp.local", "host1.local", 631)},
      {a("host1.local", 1), aaaa("host1.local"), nsec("host1.local")}},
     {"A host1.local 10.0.0.1", "AAAA host1.local fe80::f01", "NSEC host1.local nsec"}},
    {"an address after a PTR that names the host itself", {{ptr(SERVICE, "host1.local")}, {a("host1.local", 1)}}, {}},
    {"what a PTR named before its goodbye",
     {{ptr(SERVICE, "P1._ipp._tcp.local")},
      {goodbye(ptr(SERVICE, "P1._ipp._tcp.local"))},
      {srv("P1._ipp._tcp.local", "host1.local", 631)}},
     {}},
    {"an SRV named by nothing held",
     {{ptr(SERVICE, "P1._ipp._tcp.local")}, {srv("P2._ipp._tcp.local", "host2.local", 631)}},
     {}},
};

TEST(CacheAdmission, KeepsWhatAHeldRecordNamesFromLaterPackets)
{
    for (const LaterPacketCase &c : LATER_PACKETS) {
        SCOPED_TRACE(c.what);
        g_autoptr(MdnsCache) cache = mdns_cache_new();
        mdns_cache_question_open(cache, IF_A, name_of(SERVICE), RecordType::ptr);
        std::vector<CacheChange> last;
        for (size_t i = 0; i < c.packets.size(); i++)
            last = hear(cache, IF_A, response_of(c.packets[i]), gint64(i) * 10);
        std::vector<std::string> added;
        for (const std::string &text : c.added)
            added.push_back("added " + text);
        EXPECT_EQ(changes_text(last), added);
    }
}

// The answers another querier lists in its query are what it holds, not what a responder says.
TEST(CacheAdmission, RefusesQueries)
{
    g_autoptr(MdnsCache) cache = mdns_cache_new();
    mdns_cache_question_open(cache, IF_A, name_of("host1.local"), RecordType::a);
    Message query = response_of({a("host1.local", 1)});
    query.flags = 0;
    std::vector<CacheChange> changes;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(mdns_cache_add_response(cache, IF_A, query, 0, &changes, &error));
    EXPECT_TRUE(g_error_matches(error, DNSSD_MDNS_CACHE_ERROR, int(CacheError::not_response)));
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(mdns_cache_stats(cache).records, 0u);
}

// --- the bounds (this build: CACHE_RECORDS_MAX 8, CACHE_BYTES_MAX 8192) ---

// A TXT of this size makes an entry of about 3000 bytes: two such and one small record fit the byte bound, three
// such do not, nor two with room made from one small one.
constexpr size_t BIG_TXT_BYTES = 2500;

struct Held {
    bool live; // its question stays open; else it is closed once the record is in
    uint32_t ttl;
    size_t txt_bytes;
};
struct BoundCase {
    const char *what;
    std::vector<Held> before; // TXT records of instances I0, I1, ...
    Held arriving;            // of instance NEW
    std::vector<int> evicted; // indices into `before`
    bool kept;
};

const BoundCase BOUNDS[] = {
    {"full of idle records: the one nearest its end goes",
     {{false, 100, 8},
      {false, 101, 8},
      {false, 102, 8},
      {false, 50, 8},
      {false, 103, 8},
      {false, 104, 8},
      {false, 105, 8},
      {false, 106, 8}},
     {true, 100, 8},
     {3},
     true},
    {"idle records go before live ones, however near their end",
     {{true, 10, 8},
      {true, 10, 8},
      {true, 10, 8},
      {true, 10, 8},
      {true, 10, 8},
      {true, 10, 8},
      {true, 10, 8},
      {false, 4500, 8}},
     {false, 100, 8},
     {7},
     true},
    {"full of live records: the new one is dropped",
     {{true, 100, 8},
      {true, 100, 8},
      {true, 100, 8},
      {true, 100, 8},
      {true, 100, 8},
      {true, 100, 8},
      {true, 100, 8},
      {true, 100, 8}},
     {true, 100, 8},
     {},
     false},
    {"bytes: a large record makes its room from idle ones",
     {{false, 100, BIG_TXT_BYTES}, {false, 200, BIG_TXT_BYTES}, {true, 100, 8}},
     {true, 100, BIG_TXT_BYTES},
     {0},
     true},
    {"bytes: when the idle ones cannot make the room, none goes",
     {{true, 100, BIG_TXT_BYTES}, {true, 200, BIG_TXT_BYTES}, {false, 100, 8}},
     {true, 100, BIG_TXT_BYTES},
     {},
     false},
    {"bytes: a record larger than the bound alone", {}, {true, 100, 9000}, {}, false},
};

std::string txt_text(size_t bytes)
{
    Record record;
    record.type = RecordType::txt;
    record.txt.assign(bytes, 'x');
    return rdata_text(record);
}

std::string instance_of(int index)
{
    return "I" + std::to_string(index) + "._ipp._tcp.local";
}

void hear_txt(MdnsCache *cache, const std::string &instance, const Held &record, std::vector<CacheChange> *changes)
{
    mdns_cache_question_open(cache, IF_A, name_of(instance), RecordType::txt);
    g_autoptr(GError) error = nullptr;
    const Message message = response_of({txt(instance.c_str(), std::string(record.txt_bytes, 'x'), record.ttl)});
    EXPECT_TRUE(mdns_cache_add_response(cache, IF_A, message, 0, changes, &error));
    if (!record.live)
        mdns_cache_question_close(cache, IF_A, name_of(instance), RecordType::txt);
}

TEST(CacheBound, NewRecordsTakeTheRoomOfIdleOnesOrAreDropped)
{
    ASSERT_EQ(CACHE_RECORDS_MAX, 8u);
    const size_t big = cache_entry_bytes(txt("I0._ipp._tcp.local", std::string(BIG_TXT_BYTES, 'x')));
    const size_t small = cache_entry_bytes(txt("I0._ipp._tcp.local", "xxxxxxxx"));
    ASSERT_LE(2 * big + small, CACHE_BYTES_MAX);
    ASSERT_GT(3 * big, CACHE_BYTES_MAX);
    ASSERT_LE(8 * small, CACHE_BYTES_MAX); // the record bound binds first for small records
    for (const BoundCase &c : BOUNDS) {
        SCOPED_TRACE(c.what);
        g_autoptr(MdnsCache) cache = mdns_cache_new();
        std::vector<CacheChange> changes;
        for (size_t i = 0; i < c.before.size(); i++)
            hear_txt(cache, instance_of(int(i)), c.before[i], &changes);
        ASSERT_EQ(mdns_cache_stats(cache).records, c.before.size());
        changes.clear();
        hear_txt(cache, "NEW._ipp._tcp.local", c.arriving, &changes);
        std::vector<std::string> expected;
        for (int index : c.evicted)
            expected.push_back("evicted TXT " + instance_of(index) + " " + txt_text(c.before[size_t(index)].txt_bytes));
        if (c.kept)
            expected.push_back("added TXT NEW._ipp._tcp.local " + txt_text(c.arriving.txt_bytes));
        EXPECT_EQ(changes_text(changes), expected);
        const CacheStats stats = mdns_cache_stats(cache);
        EXPECT_EQ(stats.records, c.before.size() - c.evicted.size() + (c.kept ? 1 : 0));
        EXPECT_EQ(stats.dropped_full, c.kept ? 0u : 1u);
        EXPECT_LE(stats.bytes, CACHE_BYTES_MAX);
    }
}

// Browse answers for many instances, each with its chain and one record nobody asked for, on two interfaces: the
// cache fills to its bounds and stays there, the open question's records first.
TEST(CacheBound, NeverGrowsPastItsBounds)
{
    g_autoptr(MdnsCache) cache = mdns_cache_new();
    mdns_cache_question_open(cache, IF_A, name_of(SERVICE), RecordType::ptr);
    for (int i = 0; i < 64; i++) {
        const std::string instance = instance_of(i), host = "host" + std::to_string(i) + ".local";
        const Message message = response_of({ptr(SERVICE, instance.c_str())},
                                            {srv(instance.c_str(), host.c_str(), 631),
                                             txt(instance.c_str(), std::string(size_t(i) * 40, 't')),
                                             a(host.c_str(), uint8_t(i)), a("stranger.local", uint8_t(i))});
        for (guint32 interface_index : {IF_A, IF_B})
            hear(cache, interface_index, message, i * 10);
        const CacheStats stats = mdns_cache_stats(cache);
        ASSERT_LE(stats.records, CACHE_RECORDS_MAX);
        ASSERT_LE(stats.bytes, CACHE_BYTES_MAX);
    }
    const CacheStats stats = mdns_cache_stats(cache);
    EXPECT_EQ(stats.records, CACHE_RECORDS_MAX);
    EXPECT_GT(stats.dropped_full, 0u);
    EXPECT_EQ(mdns_cache_lookup(cache, IF_A, name_of(SERVICE), RecordType::ptr, 640).size(), CACHE_RECORDS_MAX);
}

// --- known answers ---

struct KnownAnswerCase {
    const char *what;
    uint32_t ttl;        // heard at 0
    gint64 goodbye_msec; // -1: none
    gint64 asked_msec;
    int known_ttl; // -1: not a known answer
};

const KnownAnswerCase KNOWN_ANSWERS[] = {
    {"fresh: its seconds left, rounded down", 120, -1, 10500, 109},
    {"just over half its TTL left", 120, -1, 59999, 60},
    {"half its TTL left", 120, -1, 60000, -1},
    {"less than half left", 120, -1, 90000, -1},
    {"in its last second after a goodbye", 120, 1000, 1000, -1},
    {"under a second left: it would read as a goodbye", 1, -1, 100, -1},
};

TEST(CacheKnownAnswers, AreTheRecordsWithMoreThanHalfTheirTtlLeft)
{
    for (const KnownAnswerCase &c : KNOWN_ANSWERS) {
        SCOPED_TRACE(c.what);
        g_autoptr(MdnsCache) cache = mdns_cache_new();
        const Name service = name_of(SERVICE);
        mdns_cache_question_open(cache, IF_A, service, RecordType::ptr);
        hear(cache, IF_A, response_of({ptr(SERVICE, "P1._ipp._tcp.local", c.ttl)}), 0);
        if (c.goodbye_msec >= 0)
            hear(cache, IF_A, response_of({goodbye(ptr(SERVICE, "P1._ipp._tcp.local"))}), c.goodbye_msec);
        const std::vector<Record> known = mdns_cache_known_answers(cache, IF_A, service, RecordType::ptr, c.asked_msec);
        ASSERT_EQ(known.size(), c.known_ttl < 0 ? 0u : 1u);
        if (c.known_ttl >= 0) {
            EXPECT_EQ(known[0].ttl, uint32_t(c.known_ttl));
            EXPECT_EQ(record_text(known[0]), "PTR _ipp._tcp.local P1._ipp._tcp.local");
        }
    }
}

} // namespace
