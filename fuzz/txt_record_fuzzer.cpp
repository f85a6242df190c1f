// The TXT record readers of lib/dnssd and the engine's rendering of a record as "key=value;key", on arbitrary
// records. A TXT record comes from the network through the responder, up to the 65535 bytes its length allows.
#include "mdns_discover_text.h"

#include <dns_sd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr size_t TXT_RECORD_MAX_BYTES = UINT16_MAX; // the record's length is a uint16_t
constexpr uint16_t KEY_BUFFER_BYTES = 256;          // an item's 255 bytes and a terminator
// Items checked one by one: every item of a record of up to this many, else this many spread from the first to the
// last. Each check walks the record, so this keeps the checks linear in it and leaves any slowness to the code under
// test.
constexpr size_t ITEMS_CHECKED_MAX = 64;

// One item by the wire format: a length byte, then the key up to the first '=' and the value after it.
struct Item {
    std::string_view key;
    const unsigned char *value; // nullptr: no '='
    uint8_t value_len;
};

// The record's items; empty when the last item runs past the end, which the readers take as no items at all.
std::vector<Item> items_of(const unsigned char *record, size_t len)
{
    std::vector<Item> items;
    size_t pos = 0;
    while (pos < len) {
        const size_t item_len = record[pos];
        if (pos + 1 + item_len > len)
            return {};
        const std::string_view item(reinterpret_cast<const char *>(record + pos + 1), item_len);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            items.push_back({item, nullptr, 0});
        else
            items.push_back({item.substr(0, eq), record + pos + 1 + eq + 1, static_cast<uint8_t>(item_len - eq - 1)});
        pos += 1 + item_len;
    }
    return items;
}

std::string_view up_to_zero_byte(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

// The rendering: the items joined by ';', each "key=value" or "key", where each key and value, being a C string,
// ends at its first zero byte.
std::string expected_text(const std::vector<Item> &items)
{
    std::string text;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0)
            text += ';';
        text += up_to_zero_byte(items[i].key);
        if (items[i].value != nullptr) {
            text += '=';
            text +=
                up_to_zero_byte(std::string_view(reinterpret_cast<const char *>(items[i].value), items[i].value_len));
        }
    }
    return text;
}

// Keys compare bytewise, ASCII letters without case.
bool keys_match(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i]))
            return false;
    return true;
}

void check_item_at_index(uint16_t len, const unsigned char *record, uint16_t index, const Item &item)
{
    char key[KEY_BUFFER_BYTES];
    uint8_t value_len = 0;
    const void *value = &value_len; // any pointer the reader must overwrite
    g_assert_cmpint(TXTRecordGetItemAtIndex(len, record, index, sizeof key, key, &value_len, &value), ==,
                    kDNSServiceErr_NoError);
    g_assert_true(std::string_view(key, item.key.size()) == item.key && key[item.key.size()] == '\0');
    g_assert_true(value == item.value);
    if (value != nullptr) {
        g_assert_cmpuint(value_len, ==, item.value_len);
        g_assert_true(static_cast<const unsigned char *>(value) + value_len <= record + len);
    }
    // A buffer one byte short of the key and its terminator is refused, and nothing is written past it.
    g_autofree char *short_key = static_cast<char *>(g_malloc(item.key.size() + 1));
    g_assert_cmpint(TXTRecordGetItemAtIndex(len, record, index, static_cast<uint16_t>(item.key.size()), short_key,
                                            &value_len, &value),
                    ==, kDNSServiceErr_NoMemory);
}

// A key without zero bytes, which a caller can name, is found, and it finds the first item of that key.
void check_key_lookup(uint16_t len, const unsigned char *record, const std::vector<Item> &items, const Item &item)
{
    if (item.key.find('\0') != std::string_view::npos)
        return;
    const std::string key(item.key);
    const Item *first = &item;
    for (const Item &candidate : items)
        if (keys_match(candidate.key, item.key)) {
            first = &candidate;
            break;
        }
    g_assert_cmpint(TXTRecordContainsKey(len, record, key.c_str()), ==, 1);
    uint8_t value_len = 0;
    const void *value = TXTRecordGetValuePtr(len, record, key.c_str(), &value_len);
    g_assert_true(value == first->value);
    if (value != nullptr)
        g_assert_cmpuint(value_len, ==, first->value_len);
}

void check_readers(uint16_t len, const unsigned char *record, const std::vector<Item> &items)
{
    g_assert_cmpuint(TXTRecordGetCount(len, record), ==, items.size());
    const size_t count = items.size();
    for (size_t k = 0; k < std::min(count, ITEMS_CHECKED_MAX); k++) {
        const size_t index = count <= ITEMS_CHECKED_MAX ? k : k * (count - 1) / (ITEMS_CHECKED_MAX - 1);
        check_item_at_index(len, record, static_cast<uint16_t>(index), items[index]);
        check_key_lookup(len, record, items, items[index]);
    }
    char key[KEY_BUFFER_BYTES];
    uint8_t value_len = 0;
    const void *value = nullptr;
    g_assert_cmpint(
        TXTRecordGetItemAtIndex(len, record, static_cast<uint16_t>(count), sizeof key, key, &value_len, &value), ==,
        kDNSServiceErr_Invalid);
    if (items.empty())
        g_assert_cmpint(TXTRecordContainsKey(len, record, ""), ==, 0);
}

void check_rendering(uint16_t len, const unsigned char *record, const std::vector<Item> &items)
{
    g_autofree char *text = txt_record_to_string(len, record);
    if (len == 0) {
        g_assert_null(text);
        return;
    }
    g_assert_nonnull(text);
    g_assert_true(text == expected_text(items));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > TXT_RECORD_MAX_BYTES)
        return -1;
    const auto len = static_cast<uint16_t>(size);
    const std::vector<Item> items = items_of(data, size);
    check_readers(len, data, items);
    check_rendering(len, data, items);
    if (len == 0)
        g_assert_cmpuint(TXTRecordGetCount(0, nullptr), ==, 0);
    return 0;
}
