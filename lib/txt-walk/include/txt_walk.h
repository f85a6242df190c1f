// One pass over a TXT record's items, for every reader of a record: the DNS-SD API's TXT readers and the engine's
// rendering. A record is a sequence of items, each a length byte and that many bytes; an item is "key=value" split
// at its first '=', or a key alone when it has none. Nothing here reads past the record's end.
//
// The walk gives the items in order and, once it returns false, says whether the record ended exactly after its last
// item. A record whose last item runs past its end counts as holding no items at all, so a reader keeps what it
// found only when the walk ends unbroken: the verdict comes with the one pass instead of a pass of its own before it.
//
//     TxtWalk walk = txt_walk_start(record, record_len);
//     TxtItem item;
//     while (txt_walk_next(&walk, &item))
//         ...
//     if (walk.broken)
//         ... nothing of it counts ...
#pragma once

#include <cstddef>
#include <string_view>

// Both views point into the record; bytes of any value, zero bytes included, stay in them.
struct TxtItem {
    std::string_view key;   // the bytes before the first '=', or the whole item
    std::string_view value; // the bytes after that '='; empty when !has_value
    bool has_value;
};

struct TxtWalk {
    std::string_view rest; // the record from the next item's length byte on
    bool broken;           // an item's length ran past the end; set when txt_walk_next returns false
};

// A walk from the first item. `record` may be nullptr for a record of no bytes; nullptr with a nonzero length is a
// broken record, as a caller of the C API can pass one.
TxtWalk txt_walk_start(const void *record, size_t record_len);

// Sets `item` to the next item and returns true, or returns false at the end of the record, or at an item that runs
// past it (setting walk->broken); every later call returns false as well.
bool txt_walk_next(TxtWalk *walk, TxtItem *item);
