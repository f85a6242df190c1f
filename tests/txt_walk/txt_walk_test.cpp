// The walk over a TXT record's items, where the readers above it cannot show what it gives: bytes the readers and
// the rendering cut at (a zero byte) or never look past, and the items it hands out before it finds the end broken.
#include <txt_walk.h>

#include "txt_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace
{

using namespace std::string_literals;

struct Expected {
    std::string key;
    std::string value;
    bool has_value;
};

TEST(TxtWalk, GivesEachItemSplitAtItsFirstEqualsAndTellsABrokenEnd)
{
    const struct {
        const char *what;
        std::string record;
        std::vector<Expected> items;
        bool broken;
    } cases[] = {
        {"zero bytes stay in key and value", txt_of({"a\0b=c\0d"s}), {{"a\0b"s, "c\0d"s, true}}, false},
        {"'=' first: an empty key with a value", txt_of({"=x", "y=="}), {{"", "x", true}, {"y", "=", true}}, false},
        {"empty items, the last at the end",
         txt_of({"", "k", ""}),
         {{"", "", false}, {"k", "", false}, {"", "", false}},
         false},
        {"the items before an item that runs past the end",
         txt_of({"a=1", "b"}) + "\x05"
                                "ab",
         {{"a", "1", true}, {"b", "", false}},
         true},
        {"a length byte alone at the end", txt_of({"a=1"}) + "\x01", {{"a", "1", true}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TxtWalk walk = txt_walk_start(c.record.data(), c.record.size());
        std::vector<TxtItem> items;
        TxtItem item;
        while (txt_walk_next(&walk, &item))
            items.push_back(item);
        EXPECT_EQ(walk.broken, c.broken);
        EXPECT_FALSE(txt_walk_next(&walk, &item)); // a finished walk stays finished
        ASSERT_EQ(items.size(), c.items.size());
        for (size_t i = 0; i < items.size(); i++) {
            EXPECT_EQ(items[i].key, c.items[i].key) << "item " << i;
            EXPECT_EQ(items[i].value, c.items[i].value) << "item " << i;
            EXPECT_EQ(items[i].has_value, c.items[i].has_value) << "item " << i;
        }
    }
}

} // namespace
