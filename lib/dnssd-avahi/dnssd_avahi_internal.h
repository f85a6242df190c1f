// Steps of the DNS-SD provider over avahi-daemon that its tests call directly.
#ifndef DNSSD_AVAHI_INTERNAL_H
#define DNSSD_AVAHI_INTERNAL_H

#include <string>
#include <string_view>

// Escapes one DNS label the way full names in resolve replies carry it: a backslash before "." and "\", \DDD in
// decimal for bytes up to 0x20 and for 0x7F, every other byte (UTF-8 included) as it is.
std::string dnssd_escape_label(std::string_view label);

// How many bus connections the provider holds right now; avahi-daemon sees each as one client.
unsigned dnssd_avahi_link_count(void);

#endif // DNSSD_AVAHI_INTERNAL_H
