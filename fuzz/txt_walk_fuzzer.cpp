// The walk over a TXT record's items (lib/txt-walk) on arbitrary records: the items it gives tile the record from
// its first byte, each key and value inside its own item, and it calls the record broken exactly when the last
// length byte runs past the end. The TXT readers of lib/dnssd, which read through it, must agree with it.
#include <dns_sd.h>
#include <txt_walk.h>

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

constexpr size_t TXT_RECORD_MAX_BYTES = UINT16_MAX; // the record's length is a uint16_t
constexpr uint16_t KEY_BUFFER_BYTES = 256;          // an item's 255 bytes and a terminator

// Checks `item` against the bytes of the item whose length byte is at `pos`, and returns where the next one starts.
size_t check_item_tiles(const unsigned char *record, size_t len, size_t pos, const TxtItem &item)
{
    g_assert_cmpuint(pos, <, len);
    const size_t item_len = record[pos];
    g_assert_cmpuint(pos + 1 + item_len, <=, len);
    const auto *start = reinterpret_cast<const char *>(record + pos + 1);
    g_assert_true(item.key.data() == start);
    g_assert_true(item.key.find('=') == std::string_view::npos);
    if (item.has_value) {
        g_assert_true(item.value.data() == start + item.key.size() + 1);
        g_assert_cmpuint(item.key.size() + 1 + item.value.size(), ==, item_len);
    } else {
        g_assert_cmpuint(item.key.size(), ==, item_len);
        g_assert_true(item.value.empty());
    }
    return pos + 1 + item_len;
}

// The readers' view of the record is the walk's: its count, or none when broken; and the item at an index.
void check_readers_agree(const unsigned char *record, uint16_t len, const std::vector<TxtItem> &items, bool broken)
{
    g_assert_cmpuint(TXTRecordGetCount(len, record), ==, broken ? 0 : items.size());
    if (items.empty())
        return;
    // The first, a middle and the last item: each call walks the whole record, so a few keep the run linear.
    for (const size_t index : {size_t(0), items.size() / 2, items.size() - 1}) {
        char key[KEY_BUFFER_BYTES];
        uint8_t value_len = 0;
        const void *value = nullptr;
        const DNSServiceErrorType result =
            TXTRecordGetItemAtIndex(len, record, static_cast<uint16_t>(index), sizeof key, key, &value_len, &value);
        if (broken) {
            g_assert_cmpint(result, ==, kDNSServiceErr_Invalid);
            continue;
        }
        const TxtItem &item = items[index];
        g_assert_cmpint(result, ==, kDNSServiceErr_NoError);
        g_assert_true(std::string_view(key, item.key.size()) == item.key && key[item.key.size()] == '\0');
        g_assert_true(value == (item.has_value ? item.value.data() : nullptr));
        g_assert_cmpuint(value_len, ==, item.value.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > TXT_RECORD_MAX_BYTES)
        return -1;
    TxtWalk walk = txt_walk_start(data, size);
    std::vector<TxtItem> items;
    size_t pos = 0;
    TxtItem item;
    while (txt_walk_next(&walk, &item)) {
        pos = check_item_tiles(data, size, pos, item);
        items.push_back(item);
    }
    // It stops at the end, or at a length byte that runs past it, and stays stopped.
    if (walk.broken) {
        g_assert_cmpuint(pos, <, size);
        g_assert_cmpuint(pos + 1 + data[pos], >, size);
    } else {
        g_assert_cmpuint(pos, ==, size);
    }
    g_assert_false(txt_walk_next(&walk, &item));
    check_readers_agree(data, static_cast<uint16_t>(size), items, walk.broken);
    return 0;
}
