/*
 * Cuts a TXT record into items by moving one view forward over the caller's bytes without copying,
 * so the record must outlive the walk and its items.
 */
#include "txt_walk.h"

TxtWalk txt_walk_start(const void *record, size_t record_len)
{
    if (record == nullptr)
        return {std::string_view(), record_len != 0};
    return {std::string_view(static_cast<const char *>(record), record_len), false};
}

bool txt_walk_next(TxtWalk *walk, TxtItem *item)
{
    if (walk->rest.empty())
        return false;
    const size_t item_len = static_cast<unsigned char>(walk->rest.front());
    // A length byte of 5 needs 6 bytes left. Emptying rest makes later calls stop at the first
    // test.
    if (item_len + 1 > walk->rest.size()) {
        walk->rest = std::string_view();
        walk->broken = true;
        return false;
    }
    const std::string_view bytes = walk->rest.substr(1, item_len);
    walk->rest.remove_prefix(1 + item_len);
    const size_t equals = bytes.find('=');
    if (equals == std::string_view::npos)
        *item = {bytes, bytes.substr(item_len), false};
    else
        *item = {bytes.substr(0, equals), bytes.substr(equals + 1), true};
    return true;
}
