// avahi-daemon's TXT strings ("aay", in the reverse of the record's order) into a record in DNS wire format, on
// arbitrary strings; they come from the network through avahi-daemon.
//
// The input is a list of strings, each a two-byte length (big-endian) and that many bytes; the last one may be cut
// short by the end of the input. E.g. "\0\3b=2\0\3a=1" is ["b=2", "a=1"], the record "\3a=1\3b=2".
#include "dnssd_avahi_internal.h"
#include "dnssd_core_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace
{

std::vector<std::string_view> strings_of(const uint8_t *data, size_t size)
{
    std::vector<std::string_view> strings;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t len = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        strings.emplace_back(reinterpret_cast<const char *>(data + at + 2), len);
        at += 2 + len;
    }
    return strings;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string_view> strings = strings_of(data, size);
    bool fits = true;
    size_t wire_size = 0;
    for (const std::string_view item : strings) {
        fits = fits && item.size() <= 255;
        wire_size += 1 + item.size();
    }
    fits = fits && wire_size <= dnssd_core::TXT_MAX_BYTES;

    std::string record = "untouched";
    const gboolean made = dnssd_avahi::txt_wire_format(strings, &record);
    if (!fits) {
        g_assert_false(made);
        g_assert_true(record == "untouched");
        return 0;
    }
    g_assert_true(made);
    if (strings.empty()) {
        g_assert_true(record == std::string(1, '\0')); // one empty string
        return 0;
    }
    // Item by item, the record holds the strings from the last to the first.
    g_assert_cmpuint(record.size(), ==, wire_size);
    size_t at = 0;
    for (size_t i = strings.size(); i-- > 0;) {
        g_assert_cmpuint(static_cast<unsigned char>(record[at]), ==, strings[i].size());
        g_assert_true(std::string_view(record).substr(at + 1, strings[i].size()) == strings[i]);
        at += 1 + strings[i].size();
    }
    g_assert_cmpuint(at, ==, record.size());
    return 0;
}
