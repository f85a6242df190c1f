// The TXT record readers against hand-made records in DNS wire format.
#include <dns_sd.h>

#include "txt_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

struct ItemCase {
    const char *what;
    std::string record;
    uint16_t index;
    DNSServiceErrorType result;
    const char *key;   // expected key when result is NoError
    const char *value; // expected value bytes; nullptr: no value pointer at all
    uint8_t value_len;
};

TEST(TxtRecordItems, GiveKeyAndValueOrFail)
{
    const ItemCase cases[] = {
        {"key and value", txt_of({"rp=queue1", "note=x"}), 0, kDNSServiceErr_NoError, "rp", "queue1", 6},
        {"second item", txt_of({"rp=queue1", "note=x"}), 1, kDNSServiceErr_NoError, "note", "x", 1},
        {"no '=': key without value", txt_of({"duplex"}), 0, kDNSServiceErr_NoError, "duplex", nullptr, 0},
        {"'key=': empty value", txt_of({"paper="}), 0, kDNSServiceErr_NoError, "paper", "", 0},
        {"'=' inside the value stays in it", txt_of({"a=b=c"}), 0, kDNSServiceErr_NoError, "a", "b=c", 3},
        {"usual empty record: one empty string", std::string(1, '\0'), 0, kDNSServiceErr_NoError, "", nullptr, 0},
        {"index past the last item", txt_of({"a=1", "b=2"}), 2, kDNSServiceErr_Invalid, nullptr, nullptr, 0},
        {"last item runs past the end",
         txt_of({"a=1"}) + "\x09"
                           "b=2",
         0, kDNSServiceErr_Invalid, nullptr, nullptr, 0},
        {"zero-length record", std::string(), 0, kDNSServiceErr_Invalid, nullptr, nullptr, 0},
    };
    for (const ItemCase &c : cases) {
        SCOPED_TRACE(c.what);
        char key[256];
        std::memset(key, 'X', sizeof key);
        uint8_t value_len = 77;
        const void *value = &value_len; // must be overwritten on success
        const DNSServiceErrorType result = TXTRecordGetItemAtIndex(
            static_cast<uint16_t>(c.record.size()), c.record.data(), c.index, sizeof key, key, &value_len, &value);
        ASSERT_EQ(result, c.result);
        if (result != kDNSServiceErr_NoError)
            continue;
        EXPECT_STREQ(key, c.key);
        EXPECT_EQ(value_len, c.value_len);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(static_cast<const char *>(value), value_len), c.value);
            // The value points into the record itself.
            EXPECT_GE(static_cast<const char *>(value), c.record.data());
            EXPECT_LE(static_cast<const char *>(value) + value_len, c.record.data() + c.record.size());
        }
    }
}

TEST(TxtRecordItems, KeyLongerThanTheBufferFailsWithoutWritingPastIt)
{
    const std::string record = txt_of({"abcdef=1", "abcde=2"});
    struct {
        uint16_t index;
        uint16_t buf_len;
        bool fits;
    } rows[] = {{0, 6, false}, {0, 7, true}, {1, 6, true}, {1, 5, false}, {0, 0, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE("index " + std::to_string(row.index) + ", buffer " + std::to_string(row.buf_len));
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        uint8_t value_len = 0;
        const void *value = nullptr;
        const DNSServiceErrorType result = TXTRecordGetItemAtIndex(static_cast<uint16_t>(record.size()), record.data(),
                                                                   row.index, row.buf_len, buffer, &value_len, &value);
        EXPECT_EQ(result == kDNSServiceErr_NoError, row.fits);
        for (size_t i = row.buf_len; i < sizeof buffer; i++) {
            ASSERT_EQ(buffer[i], '#') << "byte " << i << " past the buffer was written";
        }
        if (row.fits) {
            EXPECT_STREQ(buffer, row.index == 0 ? "abcdef" : "abcde");
        }
    }
}

TEST(TxtRecordCount, CountsWellFormedItemsAndNothingOfABrokenRecord)
{
    const struct {
        const char *what;
        std::string record;
        uint16_t count;
    } cases[] = {
        {"zero-length record", std::string(), 0},
        {"one empty string", std::string(1, '\0'), 1},
        {"three items", txt_of({"a=1", "b", "c="}), 3},
        {"empty item between others", txt_of({"a=1", "", "c=3"}), 3},
        {"last item runs past the end",
         txt_of({"a=1", "b=2"}) + "\x05"
                                  "c=3",
         0},
        {"length byte alone at the end", txt_of({"a=1"}) + "\x01", 0},
        {"item of 255 bytes", txt_of({std::string(255, 'k')}), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TXTRecordGetCount(static_cast<uint16_t>(c.record.size()), c.record.data()), c.count);
    }
    EXPECT_EQ(TXTRecordGetCount(0, nullptr), 0);
    EXPECT_EQ(TXTRecordGetCount(4, nullptr), 0);
}

TEST(TxtRecordLookup, FindsKeysCaseInsensitivelyWithTheirValues)
{
    const std::string record = txt_of({"rp=queue1", "Duplex", "paper=", "RP=second"});
    const auto len = static_cast<uint16_t>(record.size());
    const struct {
        const char *key;
        int contained;
        const char *value; // nullptr: no value pointer
    } cases[] = {
        {"rp", 1, "queue1"}, // the first of two equal keys
        {"Rp", 1, "queue1"},  {"duplex", 1, nullptr}, {"paper", 1, ""},
        {"pape", 0, nullptr}, {"rp=", 0, nullptr},    {"", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(TXTRecordContainsKey(len, record.data(), c.key), c.contained);
        uint8_t value_len = 99;
        const void *value = TXTRecordGetValuePtr(len, record.data(), c.key, &value_len);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(static_cast<const char *>(value), value_len), c.value);
        }
    }
    const std::string broken = record + "\x07"
                                        "x=1";
    EXPECT_EQ(TXTRecordContainsKey(static_cast<uint16_t>(broken.size()), broken.data(), "rp"), 0);
    EXPECT_EQ(TXTRecordContainsKey(len, record.data(), nullptr), 0);
}

} // namespace
