// Steps of the network-device library that its tests call directly.
#pragma once

#include <string_view>

// The type code (KORV_DEVICE_TYPE_*) of a link with kernel link type `arphrd` (ARPHRD_*), rtnetlink kind `kind`
// (IFLA_INFO_KIND; empty for a physical device) and, for an Ethernet-framed physical device, whether it is an
// 802.11 device.
int korv_type_from_link(unsigned short arphrd, std::string_view kind, bool wireless);
