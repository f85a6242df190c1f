// The questions and the cache. One timer serves every question: it fires at the earliest due time, and each question
// due then on an interface goes into that interface's packets, with its known answers. A question whose records are
// all cached goes out only to refresh them; a PTR question, whose set is shared by every responder of its type, is
// always asked, its known answers keeping the responders that are known from answering again.
#include "querier.h"

#include "links.h"
#include "names.h"
#include "own_name.h"
#include "sockets.h"
#include "thread.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

namespace
{

using namespace dnssd_mdns;

// One record of a question's set, on its way through the refresh steps.
struct Refresh {
    gint64 heard_msec = 0;
    guint32 ttl_sec = 0;
    unsigned step = 0; // the next step; REFRESH_STEPS when none is left
    unsigned jitter_permille = 0;
};
struct Asked {
    unsigned users = 0;
    unsigned sent = 0;
    gint64 due_msec = 0;
    std::map<std::string, Refresh> refreshes; // by the record's data
};

const QuerierEvents *querier_events = nullptr;
MdnsCache *cache = nullptr;
// Never destroyed, as the library's thread may still run while the process exits.
auto &questions = *new std::unordered_map<SetKey, Asked, SetKeyHash, SetKeyEqual>;
auto &responder_host = *new std::string;
GSource *query_timer = nullptr;
GSource *expiry_timer = nullptr;
gint64 query_timer_at_msec = 0;
gint64 expiry_timer_at_msec = 0;
// The first queries of the questions asked in one moment go out together.
gint64 first_batch_msec = 0;

// A responder answers a host's address of one family with the other's in the additional section (RFC 6763 §12.4),
// and multicasts a record at most once a second (RFC 6762 §6.2): the other family asked for just after would come
// only a second later, past an address query's hold. So a question for one family keeps the other's records too.
RecordType other_family(RecordType type)
{
    return type == RecordType::a ? RecordType::aaaa : type == RecordType::aaaa ? RecordType::a : type;
}

gint64 now_msec(void)
{
    return g_get_monotonic_time() / 1000;
}

// What tells one record of a set from another: its data, names folded as the cache compares them.
std::string record_key(const Record &record)
{
    auto folded = [](const Name &name) {
        std::string wire = name.wire;
        for (char &c : wire)
            c = g_ascii_tolower(c);
        return wire;
    };
    switch (record.type) {
    case RecordType::ptr:
        return folded(record.target);
    case RecordType::srv:
        return folded(record.target) + std::to_string(record.port) + '/' + std::to_string(record.priority) + '/' +
               std::to_string(record.weight);
    case RecordType::txt:
        return record.txt;
    case RecordType::a:
        return std::string(reinterpret_cast<const char *>(record.address.data()), 4);
    case RecordType::aaaa:
        return std::string(reinterpret_cast<const char *>(record.address.data()), 16);
    case RecordType::nsec:
        return folded(record.next_name) + record.types.to_string();
    }
    return {};
}

gint64 refresh_due(const Refresh &refresh)
{
    return refresh_at_msec(refresh.heard_msec, refresh.ttl_sec, refresh.step, refresh.jitter_permille);
}

const Refresh &refresh_start(Asked *question, const Record &record, gint64 heard_msec)
{
    Refresh &refresh = question->refreshes[record_key(record)];
    refresh = Refresh{heard_msec, record.ttl, 0, unsigned(g_random_int_range(0, REFRESH_JITTER_PERMILLE + 1))};
    return refresh;
}

gboolean query_timer_cb(gpointer) noexcept;
gboolean expiry_timer_cb(gpointer) noexcept;

void timer_set(GSource **timer, gint64 *timer_at, gint64 at_msec, GSourceFunc callback)
{
    if (*timer != nullptr && *timer_at == at_msec)
        return;
    if (*timer != nullptr) {
        g_source_destroy(*timer);
        g_source_unref(*timer);
        *timer = nullptr;
    }
    if (at_msec == G_MAXINT64)
        return;
    *timer_at = at_msec;
    *timer = g_timeout_source_new(guint(std::clamp<gint64>(at_msec - now_msec(), 0, G_MAXUINT)));
    g_source_set_callback(*timer, callback, nullptr, nullptr);
    g_source_attach(*timer, dnssd_core::library_context());
}

void query_timer_update(void)
{
    gint64 next = G_MAXINT64;
    for (const auto &[key, question] : questions) {
        next = std::min(next, question.due_msec);
        for (const auto &[data, refresh] : question.refreshes)
            if (refresh.step < REFRESH_STEPS)
                next = std::min(next, query_grid_msec(refresh_due(refresh)));
    }
    timer_set(&query_timer, &query_timer_at_msec, next, query_timer_cb);
}

// A new due time can only bring the timer forward; one that fires for a question gone or a refresh done finds nothing
// due and sets itself for what is, so nothing but a new due time needs a look at every question.
void query_timer_lower(gint64 at_msec)
{
    if (query_timer == nullptr || at_msec < query_timer_at_msec)
        timer_set(&query_timer, &query_timer_at_msec, at_msec, query_timer_cb);
}

void expiry_timer_update(void)
{
    gint64 at = 0;
    timer_set(&expiry_timer, &expiry_timer_at_msec, mdns_cache_next_expiry(cache, &at) ? at : G_MAXINT64,
              expiry_timer_cb);
}

// Whether the cache holds what the question asks: any record of a unique set, or an NSEC that says the name has no
// record of the type.
bool question_answered(const SetKey &key, gint64 now)
{
    if (key.type == RecordType::ptr)
        return false;
    if (!mdns_cache_lookup(cache, key.interface_index, key.name, key.type, now).empty())
        return true;
    for (const Record &nsec : mdns_cache_lookup(cache, key.interface_index, key.name, RecordType::nsec, now))
        if (!nsec.types.test(size_t(key.type)))
            return true;
    return false;
}

void send_questions(guint32 ifindex, const std::vector<QueryQuestion> &asked)
{
    std::vector<std::string> packets;
    if (!query_build(asked, socket_packet_limit(ifindex), &packets))
        return; // a name that fits no packet: no query can carry it
    for (const std::string &packet : packets)
        sockets_send(ifindex, packet);
}

// Keeps the refresh steps of the live questions' records in step with what the cache did.
void follow_changes(const std::vector<CacheChange> &changes, gint64 now)
{
    for (const CacheChange &change : changes) {
        auto it = questions.find({change.interface_index, change.record.name, change.record.type});
        if (it == questions.end())
            continue;
        if (change.kind == CacheChangeKind::added || change.kind == CacheChangeKind::refreshed) {
            if (change.record.ttl > 1)
                query_timer_lower(query_grid_msec(refresh_due(refresh_start(&it->second, change.record, now))));
        } else {
            it->second.refreshes.erase(record_key(change.record));
        }
    }
}

void responder_host_set(const Name &host)
{
    std::string name;
    for (std::string_view label : name_labels(host)) {
        if (!name.empty())
            name.push_back('.');
        name += dnssd_escape_label(label);
    }
    std::string bounded;
    if (dnssd_core::copy_responder_string(name, &bounded))
        responder_host = std::move(bounded);
}

void own_name_answered(const Name &host) noexcept
{
    responder_host_set(host);
    for (guint32 ifindex : socket_interfaces_ready())
        own_name_drop(ifindex); // one answer names the responder of every interface
}

// Until the device's responder is heard, it is asked its name on the interface.
void own_name_ask_unless_known(guint32 ifindex)
{
    if (responder_host.empty())
        own_name_ask(ifindex, own_name_answered);
}

// The name of an A or AAAA record for one of the device's own addresses, heard from one of them.
void note_own_responder(guint32 ifindex, const LinkAddress &source, const Message &message)
{
    if (!link_has_address(ifindex, source))
        return;
    for (const std::vector<Record> *section : {&message.answers, &message.additionals})
        for (const Record &record : *section) {
            if ((record.type != RecordType::a && record.type != RecordType::aaaa) || record.ttl == 0)
                continue;
            LinkAddress address;
            address.family = record.type == RecordType::a ? AF_INET : AF_INET6;
            memcpy(address.bytes, record.address.data(), record.type == RecordType::a ? 4 : 16);
            if (!link_has_address(ifindex, address))
                continue;
            responder_host_set(record.name);
            own_name_drop(ifindex);
            return;
        }
}

void changes_pass_on(const std::vector<CacheChange> &changes, gint64 now)
{
    follow_changes(changes, now);
    expiry_timer_update();
    if (!changes.empty())
        querier_events->changes(changes); // may close questions
}

void heard_response(guint32 ifindex, const LinkAddress &source, std::string_view packet) noexcept
{
    Message message;
    if (!message_parse(packet, &message, nullptr))
        return;
    note_own_responder(ifindex, source, message);
    const gint64 now = now_msec();
    std::vector<CacheChange> changes;
    if (!mdns_cache_add_response(cache, ifindex, message, now, &changes, nullptr))
        return;
    changes_pass_on(changes, now);
}

gboolean expiry_timer_cb(gpointer) noexcept
{
    g_clear_pointer(&expiry_timer, g_source_unref);
    std::vector<CacheChange> changes;
    const gint64 now = now_msec();
    mdns_cache_expire(cache, now, &changes);
    changes_pass_on(changes, now);
    return G_SOURCE_REMOVE;
}

// Moves a question due at `now` one step on its schedule; whether it is to be asked.
bool question_step(const SetKey &key, Asked *question, gint64 now)
{
    bool ask = false;
    if (question->due_msec <= now) {
        question->sent++;
        // From when it goes out, not from when it was due: a query sent late still leaves the whole interval before
        // the next (RFC 6762 §5.2: at least a second between the first two).
        question->due_msec = query_grid_msec(now + query_interval_msec(question->sent));
        ask = !question_answered(key, now);
    }
    for (auto &[data, refresh] : question->refreshes)
        while (refresh.step < REFRESH_STEPS && query_grid_msec(refresh_due(refresh)) <= now) {
            refresh.step++;
            ask = true;
        }
    return ask;
}

gboolean query_timer_cb(gpointer) noexcept
{
    g_clear_pointer(&query_timer, g_source_unref);
    const gint64 now = now_msec();
    std::map<guint32, std::vector<QueryQuestion>> asked;
    for (auto &[key, question] : questions) {
        if (!question_step(key, &question, now))
            continue;
        QueryQuestion query;
        query.question.name = key.name;
        query.question.type = uint16_t(key.type);
        query.known_answers = mdns_cache_known_answers(cache, key.interface_index, key.name, key.type, now);
        asked[key.interface_index].push_back(std::move(query));
    }
    for (const auto &[ifindex, list] : asked)
        send_questions(ifindex, list);
    query_timer_update();
    return G_SOURCE_REMOVE;
}

void interface_ready(guint32 ifindex) noexcept
{
    own_name_ask_unless_known(ifindex);
    querier_events->ready(ifindex);
}

void interface_gone(guint32 ifindex, bool failed) noexcept
{
    own_name_drop(ifindex);
    querier_events->gone(ifindex, failed); // closes the interface's questions
}

constexpr SocketEvents SOCKET_EVENTS = {heard_response, interface_ready, interface_gone};

} // namespace

namespace dnssd_mdns
{

gint64 query_interval_msec(unsigned sent)
{
    g_assert(sent >= 1);
    gint64 interval = SECOND_QUERY_MSEC;
    for (unsigned i = 1; i < sent && interval < QUERY_INTERVAL_MAX_MSEC; i++)
        interval *= 2;
    return std::min(interval, QUERY_INTERVAL_MAX_MSEC);
}

gint64 refresh_at_msec(gint64 heard_msec, guint32 ttl_sec, unsigned step, unsigned jitter_permille)
{
    g_assert(step < REFRESH_STEPS && jitter_permille <= REFRESH_JITTER_PERMILLE);
    const gint64 permille = 10 * gint64(REFRESH_FIRST_PERCENT + step * REFRESH_STEP_PERCENT) + jitter_permille;
    return heard_msec + gint64(ttl_sec) * permille;
}

gint64 query_grid_msec(gint64 at_msec)
{
    return (at_msec + QUERY_GRID_MSEC - 1) / QUERY_GRID_MSEC * QUERY_GRID_MSEC;
}

gboolean querier_start(const QuerierEvents *events, GError **error)
{
    querier_events = events;
    if (cache == nullptr)
        cache = mdns_cache_new();
    if (!sockets_start(&SOCKET_EVENTS, error))
        return FALSE;
    for (guint32 ifindex : socket_interfaces_ready())
        own_name_ask_unless_known(ifindex);
    return TRUE;
}

std::vector<guint32> querier_interfaces(void)
{
    return socket_interfaces_ready();
}

bool querier_interface_ready(guint32 ifindex)
{
    return socket_interface_ready(ifindex);
}

bool querier_interface_failed(guint32 ifindex)
{
    return socket_interface_failed(ifindex);
}

bool querier_all_interfaces_failed(void)
{
    return sockets_all_failed();
}

void querier_ask(guint32 ifindex, const Name &name, RecordType type)
{
    Asked &question = questions[{ifindex, name, type}];
    if (question.users++ > 0)
        return;
    mdns_cache_question_open(cache, ifindex, name, type);
    if (const RecordType other = other_family(type); other != type)
        mdns_cache_question_open(cache, ifindex, name, other);
    const gint64 now = now_msec();
    if (first_batch_msec < now + FIRST_QUERY_MIN_MSEC)
        first_batch_msec = query_grid_msec(now + g_random_int_range(FIRST_QUERY_MIN_MSEC, FIRST_QUERY_MAX_MSEC + 1));
    question.due_msec = first_batch_msec;
    // What the cache holds already is refreshed as though heard now with the TTL it has left.
    for (const Record &record : mdns_cache_lookup(cache, ifindex, name, type, now))
        if (record.ttl > 1)
            query_timer_lower(query_grid_msec(refresh_due(refresh_start(&question, record, now))));
    query_timer_lower(question.due_msec);
    dnssd_core::library_thread_wake_due();
}

void querier_stop(guint32 ifindex, const Name &name, RecordType type)
{
    auto it = questions.find({ifindex, name, type});
    g_assert(it != questions.end());
    if (--it->second.users > 0)
        return;
    questions.erase(it);
    mdns_cache_question_close(cache, ifindex, name, type);
    if (const RecordType other = other_family(type); other != type)
        mdns_cache_question_close(cache, ifindex, name, other);
}

std::vector<Record> querier_lookup(guint32 ifindex, const Name &name, RecordType type)
{
    return mdns_cache_lookup(cache, ifindex, name, type, now_msec());
}

std::string querier_responder_host_name(void)
{
    return responder_host;
}

} // namespace dnssd_mdns
