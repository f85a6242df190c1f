// The scripting side of the korv double: what the next korv calls return, and which calls were made.
#pragma once

#include <korv.h>

#include <cstdint>
#include <string>
#include <vector>

enum class KorvFakeCall {
    INIT,
    GET_HOSTNAME,
    GET_ACTIVE_DEVICES,
    DEVICE_GET_TYPE,
    DEVICE_GET_IFINDEX,
    DEVICE_ARRAY_FREE, // `array_was_null` tells whether it got NULL
    DEINIT,
};

struct KorvFakeRecord {
    KorvFakeCall call;
    bool array_was_null = false;
    bool operator==(const KorvFakeRecord &) const = default;
};

// Forgets everything: host name "myhost", no devices, no failures, no calls, nothing outstanding.
void korv_fake_reset();
void korv_fake_set_hostname(const char *hostname);
// Appends a device to the list korv_get_active_devices returns; a non-zero status makes that device's type or
// index query fail with it.
void korv_fake_add_device(int type, uint32_t ifindex, int type_status = 0, int ifindex_status = 0);
// Makes every later call of `call` (INIT, GET_HOSTNAME or GET_ACTIVE_DEVICES) fail with `status`.
void korv_fake_fail(KorvFakeCall call, int status);

const std::vector<KorvFakeRecord> &korv_fake_calls();
// Device arrays handed out and not yet freed, and korv_init successes not yet ended by korv_deinit.
int korv_fake_arrays_outstanding();
int korv_fake_inits_outstanding();
std::string korv_fake_call_name(KorvFakeCall call);
