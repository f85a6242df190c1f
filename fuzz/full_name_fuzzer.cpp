// The engine's split of an escaped full name ("My\032Printer._ipp._tcp.local.") into its friendly name and service
// type, and the unescape it uses, on arbitrary bytes. A full name comes from the network through the responder.
#include "mdns_discover_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr size_t LABELS_NEEDED = 3; // instance, service and protocol, each ended by an unescaped dot
constexpr unsigned char FIRST_PRINTABLE = 0x21, LAST_PRINTABLE = 0x7e;

// The labels of `name` (still escaped) ended by its first unescaped dots, at most LABELS_NEEDED. A backslash takes
// the byte after it; the further digits of a decimal escape are never dots, so this is how dots count.
size_t leading_labels(std::string_view name, std::string_view labels[LABELS_NEEDED])
{
    size_t found = 0, start = 0;
    for (size_t i = 0; i < name.size() && found < LABELS_NEEDED; i++) {
        if (name[i] == '\\') {
            i++;
        } else if (name[i] == '.') {
            labels[found++] = name.substr(start, i - start);
            start = i + 1;
        }
    }
    return found;
}

// The presentation form of a decoded label: dots and backslashes escaped by a backslash, other bytes outside the
// printable ASCII range as a decimal escape.
std::string escape_label(std::string_view label)
{
    std::string escaped;
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '.' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (byte < FIRST_PRINTABLE || byte > LAST_PRINTABLE) {
            char decimal[5];
            g_snprintf(decimal, sizeof decimal, "\\%03u", byte);
            escaped += decimal;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// One escape as the split hands it over: a backslash and the rest of the name, nothing readable past its end.
void check_one_escape(const uint8_t *data, size_t size)
{
    g_autofree char *bytes = static_cast<char *>(g_malloc(size + 1));
    bytes[0] = '\\';
    if (size > 0)
        memcpy(bytes + 1, data, size);
    const std::string_view escape(bytes, size + 1);
    std::string out = "x";
    const size_t used = convert_escaped(escape, &out);
    g_assert_cmpuint(used, >=, 1);
    g_assert_cmpuint(used, <=, escape.size());
    g_assert_cmpuint(out.size(), <=, 2); // one byte at most
    g_assert_true(out[0] == 'x');
    const bool decimal =
        escape.size() >= 4 && g_ascii_isdigit(escape[1]) && g_ascii_isdigit(escape[2]) && g_ascii_isdigit(escape[3]);
    if (decimal) {
        g_assert_cmpuint(used, ==, 4);
        g_assert_true(out.size() == 1 || out[1] != '\0');
    } else {
        g_assert_cmpuint(used, ==, escape.size() == 1 ? 1 : 2);
        g_assert_true(out.size() == 2 && out[1] == escape[used - 1]);
    }
}

// A friendly name escaped again and put before a type splits back to itself.
void check_round_trip(const char *friendly_name)
{
    const std::string full_name = escape_label(friendly_name) + "._x._tcp.local.";
    g_autofree char *friendly = nullptr;
    g_autofree char *type = nullptr;
    g_assert_true(get_friendly_name_and_service_type(full_name.c_str(), &friendly, &type));
    g_assert_cmpstr(friendly, ==, friendly_name);
    g_assert_cmpstr(type, ==, "_x._tcp");
}

void check_split(const uint8_t *data, size_t size)
{
    // A NUL-terminated copy of exactly the input: a read past its end is a sanitizer report.
    g_autofree char *full_name = static_cast<char *>(g_malloc(size + 1));
    if (size > 0)
        memcpy(full_name, data, size);
    full_name[size] = '\0';
    const std::string_view name(full_name);

    std::string_view labels[LABELS_NEEDED];
    const size_t found = leading_labels(name, labels);
    char unset = 0;
    char *friendly = &unset;
    char *type = &unset;
    const gboolean split = get_friendly_name_and_service_type(full_name, &friendly, &type);
    if (found < LABELS_NEEDED) {
        g_assert_false(split);
        g_assert_true(friendly == &unset && type == &unset);
        return;
    }
    g_assert_true(split);
    g_autofree char *friendly_name = friendly;
    g_autofree char *service_type = type;
    g_assert_nonnull(friendly_name);
    g_assert_nonnull(service_type);
    // Decoding never lengthens a label, and a label without a backslash is taken as it is.
    g_assert_cmpuint(strlen(friendly_name), <=, labels[0].size());
    g_assert_cmpuint(strlen(service_type), <=, labels[1].size() + 1 + labels[2].size());
    if (labels[0].find('\\') == std::string_view::npos)
        g_assert_true(friendly_name == labels[0]);
    if (labels[1].find('\\') == std::string_view::npos && labels[2].find('\\') == std::string_view::npos)
        g_assert_true(service_type == std::string(labels[1]) + "." + std::string(labels[2]));
    check_round_trip(friendly_name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_one_escape(data, size);
    check_split(data, size);
    return 0;
}
