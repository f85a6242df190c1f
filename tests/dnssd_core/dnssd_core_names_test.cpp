// The pure functions of the provider-neutral part of the DNS-SD library: what it makes of callers' names and of the
// names a responder sends, the escape of instance labels and the full names built from them.
#include "dnssd_core_internal.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace dnssd_core;

namespace
{

TEST(DnssdCoreNames, EscapesLabelsForFullNames)
{
    const struct {
        const char *label, *escaped;
    } rows[] = {
        {"Office Printer", "Office\\032Printer"},
        {"Lab.Printer", "Lab\\.Printer"},
        {"back\\slash", "back\\\\slash"},
        {"Caf\xc3\xa9", "Caf\xc3\xa9"}, // UTF-8 as it is
        {"tab\there", "tab\\009here"},
        {"del\x7f", "del\\127"},
        {"\x01", "\\001"},
        {"a_b-c~!", "a_b-c~!"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(dnssd_escape_label(row.label), row.escaped);
    }
}

TEST(DnssdCoreNames, CallersNamesLoseTheirTrailingDotAndMustBeBoundedUtf8)
{
    const std::string longest(NAME_MAX_BYTES, 'a');
    const struct {
        std::string in;
        gboolean allow_empty;
        std::optional<std::string> out; // nullopt: refused
    } rows[] = {
        {"_ipp._tcp.", FALSE, "_ipp._tcp"},
        {"_ipp._tcp", FALSE, "_ipp._tcp"},
        {"local.", TRUE, "local"},
        {"Lab\\.", FALSE, "Lab\\."}, // an escaped dot is part of the label
        {".", FALSE, std::nullopt},
        {".", TRUE, ""},
        {"", TRUE, ""},
        {"", FALSE, std::nullopt},
        {"caf\xc3\xa9.local.", FALSE, "caf\xc3\xa9.local"},
        {"caf\xc3.local", FALSE, std::nullopt},
        {longest, FALSE, longest},
        {longest + "a", FALSE, std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.in.substr(0, 40));
        std::string out = "untouched";
        EXPECT_EQ(name_for_provider(row.in.c_str(), row.allow_empty, &out), row.out.has_value());
        EXPECT_EQ(out, row.out.value_or("untouched"));
    }
    std::string copy;
    EXPECT_TRUE(copy_responder_string(longest.c_str(), &copy));
    EXPECT_EQ(copy, longest);
    EXPECT_FALSE(copy_responder_string((longest + "a").c_str(), &copy));
}

TEST(DnssdCoreNames, ResolvedFullNamesAreEscapedWithTrailingDots)
{
    const struct {
        const char *instance, *type, *domain;
        std::optional<std::string> full_name;
    } rows[] = {
        {"Office Printer", "_ipp._tcp", "local", "Office\\032Printer._ipp._tcp.local."},
        {"Lab.Printer", "_ipp._tcp.", "local.", "Lab\\.Printer._ipp._tcp.local."},
        {"Caf\xc3\xa9", "_http._tcp", "", "Caf\xc3\xa9._http._tcp."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.instance);
        std::string out;
        ASSERT_TRUE(resolve_full_name(row.instance, row.type, row.domain, &out));
        EXPECT_EQ(out, row.full_name);
    }
    // Escapes count: 63 spaces take 252 bytes, and a domain that fits unescaped no longer does.
    const std::string spaces(63, ' ');
    const std::string domain(NAME_MAX_BYTES - 63 - 12, 'd');
    std::string out = "untouched";
    EXPECT_FALSE(resolve_full_name(spaces, "_ipp._tcp", domain, &out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(with_trailing_dot(""), ".");
    EXPECT_EQ(with_trailing_dot("local."), "local.");
}

} // namespace
