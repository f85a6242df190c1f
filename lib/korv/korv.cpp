// Placeholder until the device library lands: fails every call.
#include "korv.h"
int korv_init(void) { return -1; }
int korv_get_hostname(char **) { return -1; }
int korv_get_active_devices(KorvDevice ***) { return -1; }
int korv_device_get_type(const KorvDevice *, int *) { return -1; }
int korv_device_get_ifindex(const KorvDevice *, uint32_t *) { return -1; }
int korv_device_array_free(KorvDevice **) { return 0; }
int korv_deinit(void) { return 0; }
