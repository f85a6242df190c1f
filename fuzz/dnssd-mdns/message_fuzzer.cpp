// The multicast DNS codec (lib/dnssd-mdns/message.cpp) on arbitrary packets. A packet it reads is built again and
// read back: the second reading must give the same message, field by field and every name byte for byte, so a fault
// in the reader and one in the writer (a pointer to the wrong place, a lost bit, a name written past its end) both
// show. What it reads is then packed as queries, the answers as known answers, and every packet checked.
#include "message.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>

using namespace dnssd_mdns;

namespace
{

// The limits queries are packed in, taken from the input's header ID (which the codec reads and otherwise ignores):
// small enough for series of several packets, and for questions that do not fit, from inputs of a few records.
constexpr size_t QUERY_LIMIT_MIN_BYTES = 64, QUERY_LIMIT_SPAN_BYTES = 449;

void check_records_equal(const std::vector<Record> &a, const std::vector<Record> &b)
{
    g_assert_cmpuint(a.size(), ==, b.size());
    for (size_t i = 0; i < a.size(); i++) {
        g_assert_true(a[i].name.wire == b[i].name.wire);
        g_assert_cmpuint(uint16_t(a[i].type), ==, uint16_t(b[i].type));
        g_assert_cmpuint(a[i].rclass, ==, b[i].rclass);
        g_assert_true(a[i].cache_flush == b[i].cache_flush);
        g_assert_cmpuint(a[i].ttl, ==, b[i].ttl);
        g_assert_true(record_rdata_equal(a[i], b[i]));
        g_assert_true(a[i].target.wire == b[i].target.wire);
        g_assert_true(a[i].next_name.wire == b[i].next_name.wire);
    }
}

void check_messages_equal(const Message &a, const Message &b)
{
    g_assert_cmpuint(a.id, ==, b.id);
    g_assert_cmpuint(a.flags, ==, b.flags);
    g_assert_cmpuint(a.questions.size(), ==, b.questions.size());
    for (size_t i = 0; i < a.questions.size(); i++) {
        g_assert_true(a.questions[i].name.wire == b.questions[i].name.wire);
        g_assert_cmpuint(a.questions[i].type, ==, b.questions[i].type);
        g_assert_cmpuint(a.questions[i].qclass, ==, b.questions[i].qclass);
        g_assert_true(a.questions[i].unicast_response == b.questions[i].unicast_response);
    }
    check_records_equal(a.answers, b.answers);
    check_records_equal(a.authorities, b.authorities);
    check_records_equal(a.additionals, b.additionals);
}

Message parse_or_abort(std::string_view packet)
{
    Message message;
    g_autoptr(GError) error = nullptr;
    if (!message_parse(packet, &message, &error))
        g_error("a packet the codec built does not parse: %s", error->message);
    return message;
}

// Whether a packet of `alone`'s one question or one known answer passes `limit`: the reasons query_build may give up.
bool too_large_alone(const Message &alone, size_t limit)
{
    std::string packet;
    return !message_build(alone, limit, &packet);
}

void check_query_packing(const Message &heard, size_t limit)
{
    if (heard.questions.empty())
        return;
    std::vector<QueryQuestion> questions;
    for (const Question &question : heard.questions)
        questions.push_back({question, {}});
    for (size_t i = 0; i < heard.answers.size(); i++)
        questions[i % questions.size()].known_answers.push_back(heard.answers[i]);
    // The answers as the series send them: each series its own questions' in order, with the question they go with.
    std::vector<Record> expected;
    std::vector<size_t> expected_question;
    for (size_t q = 0; q < questions.size(); q++)
        for (const Record &answer : questions[q].known_answers) {
            expected.push_back(answer);
            expected_question.push_back(q);
        }
    std::vector<std::string> packets;
    if (!query_build(questions, limit, &packets)) {
        bool any_too_large = false;
        for (const Question &question : heard.questions)
            any_too_large = any_too_large || too_large_alone(Message{0, 0, {question}, {}, {}, {}}, limit);
        for (Record answer : heard.answers) {
            answer.cache_flush = false;
            any_too_large = any_too_large || too_large_alone(Message{0, 0, {}, {answer}, {}, {}}, limit);
        }
        g_assert_true(any_too_large);
        return;
    }
    std::vector<Message> queries;
    for (const std::string &query : packets) {
        g_assert_cmpuint(query.size(), <=, limit);
        queries.push_back(parse_or_abort(query));
    }
    size_t asked = 0, answered = 0, series_first = 0;
    for (size_t i = 0; i < queries.size(); i++) {
        const bool continued = i + 1 < queries.size() && queries[i + 1].questions.empty();
        g_assert_cmpuint(queries[i].id, ==, 0);
        g_assert_cmpuint(queries[i].flags, ==, continued ? FLAG_TRUNCATED : 0);
        g_assert_true(i != 0 || !queries[i].questions.empty());
        g_assert_true(queries[i].authorities.empty() && queries[i].additionals.empty());
        if (!queries[i].questions.empty())
            series_first = asked;
        for (const Question &question : queries[i].questions) {
            g_assert_cmpuint(asked, <, heard.questions.size());
            const Question &want = heard.questions[asked++];
            g_assert_true(question.name.wire == want.name.wire && question.type == want.type &&
                          question.qclass == want.qclass && question.unicast_response == want.unicast_response);
        }
        for (const Record &answer : queries[i].answers) {
            g_assert_cmpuint(answered, <, expected.size());
            g_assert_cmpuint(expected_question[answered], >=, series_first);
            g_assert_cmpuint(expected_question[answered], <, asked);
            Record sent = expected[answered++];
            sent.cache_flush = false;
            check_records_equal({answer}, {sent});
        }
    }
    g_assert_cmpuint(asked, ==, heard.questions.size());
    g_assert_cmpuint(answered, ==, heard.answers.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view packet(reinterpret_cast<const char *>(data), size);
    Message heard;
    heard.id = 1; // left as it is when the packet is refused
    g_autoptr(GError) error = nullptr;
    if (!message_parse(packet, &heard, &error)) {
        g_assert_true(error != nullptr && error->domain == DNSSD_MDNS_MESSAGE_ERROR);
        g_assert_true(heard.id == 1 && heard.questions.empty() && heard.answers.empty());
        return 0;
    }
    std::string rebuilt;
    g_assert_true(message_build(heard, MESSAGE_MAX_BYTES, &rebuilt));
    check_messages_equal(parse_or_abort(rebuilt), heard);
    check_query_packing(heard, QUERY_LIMIT_MIN_BYTES + heard.id % QUERY_LIMIT_SPAN_BYTES);
    return 0;
}
