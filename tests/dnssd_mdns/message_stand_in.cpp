// The four codec functions the cache's test needs, in their plainest form, until the codec itself is built.
#include "message.h"

#include <glib.h>

namespace dnssd_mdns
{

bool name_equal(const Name &a, const Name &b)
{
    return a.wire.size() == b.wire.size() && g_ascii_strncasecmp(a.wire.data(), b.wire.data(), a.wire.size()) == 0;
}

size_t name_hash(const Name &name)
{
    size_t hash = 5381;
    for (char c : name.wire)
        hash = hash * 33 + size_t(g_ascii_tolower(c));
    return hash;
}

gboolean name_from_labels(const std::vector<std::string_view> &labels, Name *out)
{
    std::string wire;
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > LABEL_MAX_BYTES)
            return FALSE;
        wire += char(label.size());
        wire += label;
    }
    wire += '\0';
    if (wire.size() > NAME_MAX_BYTES)
        return FALSE;
    out->wire = std::move(wire);
    return TRUE;
}

bool record_rdata_equal(const Record &a, const Record &b)
{
    switch (a.type) {
    case RecordType::ptr:
        return name_equal(a.target, b.target);
    case RecordType::srv:
        return a.priority == b.priority && a.weight == b.weight && a.port == b.port && name_equal(a.target, b.target);
    case RecordType::txt:
        return a.txt == b.txt;
    case RecordType::a:
    case RecordType::aaaa:
        return a.address == b.address;
    case RecordType::nsec:
        return name_equal(a.next_name, b.next_name) && a.types == b.types;
    }
    return false;
}

} // namespace dnssd_mdns
