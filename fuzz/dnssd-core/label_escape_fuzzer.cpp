// The escape of an instance label for the full names of resolve replies, and the full name built from it, on
// arbitrary bytes: an instance name comes from the network through the responder, any byte included.
#include "dnssd_core_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{

constexpr std::string_view TYPE = "_x._tcp", DOMAIN = "local";

// The label back from its escaped form, read the way a caller of the API reads it: a backslash and three digits are
// one byte in decimal, a backslash and any other byte that byte. Every other byte must be printable and no dot.
std::string unescape(std::string_view escaped)
{
    std::string label;
    for (size_t i = 0; i < escaped.size(); i++) {
        const auto byte = static_cast<unsigned char>(escaped[i]);
        g_assert_true(byte > 0x20 && byte != 0x7F);
        g_assert_true(byte != '.');
        if (byte != '\\') {
            label.push_back(escaped[i]);
            continue;
        }
        g_assert_cmpuint(i + 1, <, escaped.size()); // never a backslash at the end
        if (g_ascii_isdigit(escaped[i + 1])) {
            g_assert_cmpuint(i + 3, <, escaped.size());
            g_assert_true(g_ascii_isdigit(escaped[i + 2]) && g_ascii_isdigit(escaped[i + 3]));
            const unsigned value =
                (escaped[i + 1] - '0') * 100u + (escaped[i + 2] - '0') * 10u + unsigned(escaped[i + 3] - '0');
            g_assert_cmpuint(value, <=, 255);
            label.push_back(static_cast<char>(value));
            i += 3;
        } else {
            label.push_back(escaped[i + 1]);
            i += 1;
        }
    }
    return label;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view label(reinterpret_cast<const char *>(data), size);
    const std::string escaped = dnssd_escape_label(label);
    g_assert_cmpuint(escaped.size(), <=, 4 * label.size());
    g_assert_true(unescape(escaped) == label);

    std::string full_name = "untouched";
    const size_t length = escaped.size() + 1 + TYPE.size() + 1 + DOMAIN.size() + 1;
    const gboolean built = dnssd_core::resolve_full_name(label, TYPE, DOMAIN, &full_name);
    if (length > dnssd_core::NAME_MAX_BYTES) {
        g_assert_false(built);
        g_assert_true(full_name == "untouched");
    } else {
        g_assert_true(built);
        g_assert_true(full_name == escaped + "._x._tcp.local.");
    }
    return 0;
}
