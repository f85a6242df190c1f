// TXT record readers of the DNS-SD client API, shared by every provider this project builds. A record is a sequence
// of items, each a length byte and that many bytes; nothing here reads past txtLen, and a record whose last item
// runs past its end is treated as holding no items at all.
#include <dns_sd.h>

#include <cstring>
#include <string_view>

namespace
{

struct TxtItem {
    std::string_view key;
    const unsigned char *value; // nullptr: the item has no "="
    uint8_t value_len;
};

// Every item's length byte stays inside the record.
bool well_formed(uint16_t txt_len, const unsigned char *bytes)
{
    size_t pos = 0;
    while (pos < txt_len)
        pos += 1 + bytes[pos];
    return pos == txt_len;
}

// Walks the record's items, stopping when `visit` returns false; returns false, having visited nothing, when the
// record is malformed.
template <typename Visit>
bool for_each_item(uint16_t txt_len, const void *txt_record, Visit &&visit)
{
    const auto *bytes = static_cast<const unsigned char *>(txt_record);
    if (bytes == nullptr)
        return txt_len == 0;
    if (!well_formed(txt_len, bytes))
        return false;
    size_t pos = 0;
    while (pos < txt_len) {
        const size_t item_len = bytes[pos];
        const size_t start = pos + 1;
        const auto *item = reinterpret_cast<const char *>(bytes + start);
        const void *eq = std::memchr(item, '=', item_len);
        TxtItem parsed{};
        if (eq == nullptr) {
            parsed = {std::string_view(item, item_len), nullptr, 0};
        } else {
            const size_t key_len = static_cast<const char *>(eq) - item;
            parsed = {std::string_view(item, key_len), bytes + start + key_len + 1,
                      static_cast<uint8_t>(item_len - key_len - 1)};
        }
        if (!visit(parsed))
            return true;
        pos = start + item_len;
    }
    return true;
}

bool keys_equal(std::string_view a, const char *b)
{
    const size_t b_len = std::strlen(b);
    if (a.size() != b_len)
        return false;
    for (size_t i = 0; i < b_len; i++) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return false;
    }
    return true;
}

bool find_key(uint16_t txt_len, const void *txt_record, const char *key, TxtItem *found)
{
    bool seen = false;
    if (key == nullptr)
        return false;
    const bool well_formed = for_each_item(txt_len, txt_record, [&](const TxtItem &item) {
        if (!keys_equal(item.key, key))
            return true;
        *found = item;
        seen = true;
        return false;
    });
    return well_formed && seen;
}

} // namespace

extern "C" {

uint16_t DNSSD_API TXTRecordGetCount(uint16_t txtLen, const void *txtRecord)
{
    uint16_t count = 0;
    if (!for_each_item(txtLen, txtRecord, [&](const TxtItem &) {
            count++;
            return true;
        }))
        return 0;
    return count;
}

DNSServiceErrorType DNSSD_API TXTRecordGetItemAtIndex(uint16_t txtLen, const void *txtRecord, uint16_t itemIndex,
                                                      uint16_t keyBufLen, char *key, uint8_t *valueLen,
                                                      const void **value)
{
    if (itemIndex >= TXTRecordGetCount(txtLen, txtRecord))
        return kDNSServiceErr_Invalid;
    TxtItem wanted{};
    uint16_t index = 0;
    for_each_item(txtLen, txtRecord, [&](const TxtItem &item) {
        if (index++ != itemIndex)
            return true;
        wanted = item;
        return false;
    });
    if (key == nullptr || wanted.key.size() + 1 > keyBufLen)
        return kDNSServiceErr_NoMemory;
    std::memcpy(key, wanted.key.data(), wanted.key.size());
    key[wanted.key.size()] = '\0';
    if (valueLen != nullptr)
        *valueLen = wanted.value_len;
    if (value != nullptr)
        *value = wanted.value;
    return kDNSServiceErr_NoError;
}

int DNSSD_API TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord, const char *key)
{
    TxtItem found{};
    return find_key(txtLen, txtRecord, key, &found) ? 1 : 0;
}

const void *DNSSD_API TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord, const char *key, uint8_t *valueLen)
{
    TxtItem found{};
    if (!find_key(txtLen, txtRecord, key, &found) || found.value == nullptr)
        return nullptr;
    if (valueLen != nullptr)
        *valueLen = found.value_len;
    return found.value;
}

} // extern "C"
