// Network devices of the running system: its host name and its active interfaces. Every call that returns int
// returns 0 on success and a negative errno value on failure (-EINVAL for a NULL argument, -EPERM before
// korv_init). The library is meant for one thread.
#pragma once

#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

typedef struct KorvDevice KorvDevice;

// Interface type codes of korv_device_get_type. Browsable for mDNS are ETHERNET, WIRELESS and BRIDGE.
//
// The code comes from the kernel's link type (ARPHRD_*) and, for Ethernet-framed links, the kind of virtual device
// that rtnetlink reports (IFLA_INFO_KIND); a device without a kind is a physical one. An Ethernet-framed physical
// device counts as WIRELESS when its /sys/class/net/<name> entry has "wireless" or "phy80211" and its "ifindex"
// there matches: the check then holds only where /sys is mounted for the process's own network namespace (as
// `ip netns exec` does), and such a device counts as ETHERNET elsewhere.
enum {
    KORV_DEVICE_TYPE_UNKNOWN = 0,  // anything not listed below (ifb, InfiniBand, IEEE 802.15.4, ...)
    KORV_DEVICE_TYPE_LOOPBACK = 1, // ARPHRD_LOOPBACK
    KORV_DEVICE_TYPE_ETHERNET = 2, // a physical Ethernet device, or veth
    KORV_DEVICE_TYPE_WIRELESS = 3, // an 802.11 station or access-point device (not a monitor interface)
    KORV_DEVICE_TYPE_PPP = 4,      // ARPHRD_PPP
    KORV_DEVICE_TYPE_TUNNEL = 5,   // IP tunnels (ipip, sit, gre, ip6tnl, vti), tun, tap, wireguard, vxlan, geneve,
                                   // gretap, erspan
    KORV_DEVICE_TYPE_BRIDGE = 6,   // bridge
    KORV_DEVICE_TYPE_BOND = 7,     // bond, team
    KORV_DEVICE_TYPE_VLAN = 8,     // 802.1Q / 802.1ad VLAN
    KORV_DEVICE_TYPE_DUMMY = 9,    // dummy
    KORV_DEVICE_TYPE_CAN = 10,     // ARPHRD_CAN (can, vcan, vxcan)
    KORV_DEVICE_TYPE_MACVLAN = 11, // macvlan, macvtap, ipvlan, ipvtap
};

// Starts using the library; calls may be nested, each one ended by korv_deinit.
int korv_init(void);
// A new string (g_free) with the host name as the mDNS responder advertises it: gethostname up to its first dot.
int korv_get_hostname(char **hostname);
// A new NULL-terminated array of the interfaces of the process's network namespace that are up and running
// (IFF_UP and IFF_RUNNING), in interface-index order. Release it with korv_device_array_free.
int korv_get_active_devices(KorvDevice ***devices);
int korv_device_get_type(const KorvDevice *device, int *type);
int korv_device_get_ifindex(const KorvDevice *device, uint32_t *ifindex);
// Accepts NULL; works also after korv_deinit.
int korv_device_array_free(KorvDevice **devices);
int korv_deinit(void);

G_END_DECLS
