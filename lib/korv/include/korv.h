// Network devices of the running system: its host name and its active interfaces. Every call that returns int
// returns 0 on success.
#pragma once

#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

typedef struct KorvDevice KorvDevice;

// Interface type codes of korv_device_get_type. Browsable for mDNS are ETHERNET, WIRELESS and BRIDGE.
enum {
    KORV_DEVICE_TYPE_UNKNOWN = 0,
    KORV_DEVICE_TYPE_LOOPBACK = 1,
    KORV_DEVICE_TYPE_ETHERNET = 2, // veth included
    KORV_DEVICE_TYPE_WIRELESS = 3,
    // further codes are documented where the library defines them (see korv.cpp and the README)
    KORV_DEVICE_TYPE_BRIDGE = 6,
};

int korv_init(void);
// A new string (g_free) with the host name as the mDNS responder advertises it: gethostname up to its first dot.
int korv_get_hostname(char **hostname);
// A new NULL-terminated array of the interfaces that are up and running, in interface-index order.
int korv_get_active_devices(KorvDevice ***devices);
int korv_device_get_type(const KorvDevice *device, int *type);
int korv_device_get_ifindex(const KorvDevice *device, uint32_t *ifindex);
// Accepts NULL.
int korv_device_array_free(KorvDevice **devices);
int korv_deinit(void);

G_END_DECLS
