// Pure functions on the names callers and the responder hand the library: names with and without their trailing dot,
// escaped labels and full names. No state, no bus, nothing of one provider: the tests and fuzz targets call them as
// they are.
#include "names.h"

#include <glib.h>

#include <cstring>

std::string dnssd_escape_label(std::string_view label)
{
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '.' || byte == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte <= 0x20 || byte == 0x7F) {
            char escape[5];
            g_snprintf(escape, sizeof escape, "\\%03u", byte);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace dnssd_core
{

// A provider may pass a caller's string on to a bus, which takes only valid UTF-8, and takes names without the
// trailing dot.
gboolean name_for_provider(const char *text, gboolean allow_empty, std::string *out)
{
    const size_t len = strnlen(text, NAME_MAX_BYTES + 1);
    if (len > NAME_MAX_BYTES || !g_utf8_validate(text, len, nullptr))
        return FALSE;
    std::string_view name(text, len);
    if (!name.empty() && name.back() == '.' && !(name.size() >= 2 && name[name.size() - 2] == '\\'))
        name.remove_suffix(1);
    if (name.empty() && !allow_empty)
        return FALSE;
    out->assign(name);
    return TRUE;
}

gboolean copy_responder_string(std::string_view text, std::string *out)
{
    if (text.size() > NAME_MAX_BYTES)
        return FALSE;
    out->assign(text);
    return TRUE;
}

std::string with_trailing_dot(std::string name)
{
    if (name.empty() || name.back() != '.')
        name.push_back('.');
    return name;
}

gboolean resolve_full_name(std::string_view instance, std::string_view type, std::string_view domain, std::string *out)
{
    std::string name = dnssd_escape_label(instance) + '.' + with_trailing_dot(std::string(type));
    name = with_trailing_dot(name.append(domain));
    if (name.size() > NAME_MAX_BYTES)
        return FALSE;
    *out = std::move(name);
    return TRUE;
}

} // namespace dnssd_core
