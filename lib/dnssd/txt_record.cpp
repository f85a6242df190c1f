// TXT record readers of the DNS-SD client API, shared by every provider this project builds. The items come from
// one pass of txt_walk; a record whose last item runs past its end is treated as holding no items at all, so each
// reader walks to the end before it answers, and no reader walks more than once.
#include <dns_sd.h>
#include <txt_walk.h>

#include <cstring>
#include <string_view>

namespace
{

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

// The first item of `key`, of a record that holds together.
bool find_key(uint16_t txt_len, const void *txt_record, const char *key, TxtItem *found)
{
    if (key == nullptr)
        return false;
    bool seen = false;
    TxtWalk walk = txt_walk_start(txt_record, txt_len);
    TxtItem item;
    while (txt_walk_next(&walk, &item)) {
        if (!seen && keys_equal(item.key, key)) {
            *found = item;
            seen = true;
        }
    }
    return seen && !walk.broken;
}

} // namespace

extern "C" {

uint16_t DNSSD_API TXTRecordGetCount(uint16_t txtLen, const void *txtRecord)
{
    // At most txtLen items, each at least its length byte: the count fits.
    uint16_t count = 0;
    TxtWalk walk = txt_walk_start(txtRecord, txtLen);
    TxtItem item;
    while (txt_walk_next(&walk, &item))
        count++;
    return walk.broken ? 0 : count;
}

DNSServiceErrorType DNSSD_API TXTRecordGetItemAtIndex(uint16_t txtLen, const void *txtRecord, uint16_t itemIndex,
                                                      uint16_t keyBufLen, char *key, uint8_t *valueLen,
                                                      const void **value)
{
    TxtItem wanted{};
    bool seen = false;
    TxtWalk walk = txt_walk_start(txtRecord, txtLen);
    TxtItem item;
    for (size_t index = 0; txt_walk_next(&walk, &item); index++) {
        if (index == itemIndex) {
            wanted = item;
            seen = true;
        }
    }
    if (!seen || walk.broken)
        return kDNSServiceErr_Invalid;
    if (key == nullptr || wanted.key.size() + 1 > keyBufLen)
        return kDNSServiceErr_NoMemory;
    std::memcpy(key, wanted.key.data(), wanted.key.size());
    key[wanted.key.size()] = '\0';
    // An item is at most 255 bytes, so its value's length fits the byte.
    if (valueLen != nullptr)
        *valueLen = wanted.has_value ? static_cast<uint8_t>(wanted.value.size()) : 0;
    if (value != nullptr)
        *value = wanted.has_value ? wanted.value.data() : nullptr;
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
    if (!find_key(txtLen, txtRecord, key, &found) || !found.has_value)
        return nullptr;
    if (valueLen != nullptr)
        *valueLen = static_cast<uint8_t>(found.value.size());
    return found.value.data();
}

} // extern "C"
