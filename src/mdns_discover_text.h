// The engine's pure text functions: an instance's full name split and its escapes decoded, a TXT record rendered as
// the reply carries it. They read only their arguments, so the fuzz targets take them alone.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Splits an escaped full name ("My\032Printer._ipp._tcp.local.") into its decoded instance label and the service
// type (the next two labels). FALSE, with nothing set, for a name with fewer than three unescaped dots.
gboolean get_friendly_name_and_service_type(const char *full_name, char **friendly_name, char **service_type);
// Decodes the one escape at the start of `escape` (which begins with a backslash) onto `out`; returns how many
// bytes of `escape` it took.
size_t convert_escaped(std::string_view escape, std::string *out);
// "key=value;key;key=" for a TXT record; NULL for one of length 0.
char *txt_record_to_string(uint16_t txt_len, const unsigned char *txt_record);
