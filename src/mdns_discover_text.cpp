// The engine's pure text functions: the split of an instance's full name, with its escapes, and the rendering of a
// TXT record as the reply carries it.
#include "mdns_discover_text.h"

#include <txt_walk.h>

size_t convert_escaped(std::string_view escape, std::string *out)
{
    g_assert(!escape.empty() && escape.front() == '\\');
    if (escape.size() == 1) {
        *out += '\\'; // a final backslash stands for itself
        return 1;
    }
    if (escape.size() >= 4 && g_ascii_isdigit(escape[1]) && g_ascii_isdigit(escape[2]) && g_ascii_isdigit(escape[3])) {
        const int value = (escape[1] - '0') * 100 + (escape[2] - '0') * 10 + (escape[3] - '0');
        const auto byte = static_cast<unsigned char>(value % 256);
        if (byte != 0)
            *out += static_cast<char>(byte);
        return 4;
    }
    *out += escape[1];
    return 2;
}

// Works on bytes, never on characters: an instance name need not be valid UTF-8.
gboolean get_friendly_name_and_service_type(const char *full_name, char **friendly_name, char **service_type)
{
    g_assert(full_name != NULL);
    constexpr int LABELS_NEEDED = 3; // instance, service, protocol; each ended by an unescaped dot
    std::string labels[LABELS_NEEDED];
    int dots = 0;
    std::string_view rest(full_name);
    while (!rest.empty() && dots < LABELS_NEEDED) {
        if (rest.front() == '\\') {
            rest.remove_prefix(convert_escaped(rest, &labels[dots]));
        } else {
            if (rest.front() == '.')
                dots++;
            else
                labels[dots] += rest.front();
            rest.remove_prefix(1);
        }
    }
    if (dots < LABELS_NEEDED)
        return FALSE;
    *friendly_name = g_strdup(labels[0].c_str());
    *service_type = g_strdup((labels[1] + "." + labels[2]).c_str());
    return TRUE;
}

char *txt_record_to_string(uint16_t txt_len, const unsigned char *txt_record)
{
    if (txt_len == 0)
        return nullptr;
    GString *text = g_string_new(nullptr);
    // One pass over the length-prefixed items: reading them by index would walk the record again for each, and a
    // peer's record of thousands of empty items would hold the main loop for seconds.
    TxtWalk walk = txt_walk_start(txt_record, txt_len);
    TxtItem item;
    for (bool first = true; txt_walk_next(&walk, &item); first = false) {
        if (!first)
            g_string_append_c(text, ';');
        // A zero byte ends a key or a value, as it ends the C strings the TXT readers give.
        const std::string_view key = item.key.substr(0, item.key.find('\0'));
        g_string_append_len(text, key.data(), gssize(key.size()));
        if (!item.has_value)
            continue; // an attribute without "="
        const std::string_view value = item.value.substr(0, item.value.find('\0'));
        g_string_append_c(text, '=');
        g_string_append_len(text, value.data(), gssize(value.size()));
    }
    // A malformed record (an item running past its end) holds no items.
    if (walk.broken)
        g_string_truncate(text, 0);
    return g_string_free(text, FALSE);
}
