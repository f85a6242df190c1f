// TXT records in DNS wire format, built from their items in order, for tests of the readers and providers.
#pragma once

#include <string>
#include <vector>

// Each item gets its length byte; an item longer than 255 bytes is the caller's mistake.
inline std::string txt_of(const std::vector<std::string> &items)
{
    std::string record;
    for (const std::string &item : items) {
        record.push_back(static_cast<char>(item.size()));
        record += item;
    }
    return record;
}
