// The korv API over scripted state; devices are copies, so a leaked or doubly freed array shows under a sanitizer.
#include "korv_fake.h"

#include <glib.h>
#include <string>

struct KorvDevice {
    int type;
    uint32_t ifindex;
    int type_status;
    int ifindex_status;
};

namespace
{

struct FakeState {
    std::string hostname = "myhost";
    std::vector<KorvDevice> devices;
    int init_status = 0;
    int hostname_status = 0;
    int devices_status = 0;
    std::vector<KorvFakeRecord> calls;
    int arrays_outstanding = 0;
    int inits_outstanding = 0;
};

FakeState &state()
{
    static FakeState fake;
    return fake;
}

void record(KorvFakeCall call, bool array_was_null = false)
{
    state().calls.push_back({call, array_was_null});
}

} // namespace

void korv_fake_reset()
{
    state() = FakeState{};
}

void korv_fake_set_hostname(const char *hostname)
{
    state().hostname = hostname;
}

void korv_fake_add_device(int type, uint32_t ifindex, int type_status, int ifindex_status)
{
    state().devices.push_back({type, ifindex, type_status, ifindex_status});
}

void korv_fake_fail(KorvFakeCall call, int status)
{
    switch (call) {
    case KorvFakeCall::INIT:
        state().init_status = status;
        break;
    case KorvFakeCall::GET_HOSTNAME:
        state().hostname_status = status;
        break;
    case KorvFakeCall::GET_ACTIVE_DEVICES:
        state().devices_status = status;
        break;
    default:
        g_error("korv_fake_fail: per-device failures are set with korv_fake_add_device");
    }
}

const std::vector<KorvFakeRecord> &korv_fake_calls()
{
    return state().calls;
}

int korv_fake_arrays_outstanding()
{
    return state().arrays_outstanding;
}

int korv_fake_inits_outstanding()
{
    return state().inits_outstanding;
}

std::string korv_fake_call_name(KorvFakeCall call)
{
    switch (call) {
    case KorvFakeCall::INIT:
        return "init";
    case KorvFakeCall::GET_HOSTNAME:
        return "get_hostname";
    case KorvFakeCall::GET_ACTIVE_DEVICES:
        return "get_active_devices";
    case KorvFakeCall::DEVICE_GET_TYPE:
        return "device_get_type";
    case KorvFakeCall::DEVICE_GET_IFINDEX:
        return "device_get_ifindex";
    case KorvFakeCall::DEVICE_ARRAY_FREE:
        return "device_array_free";
    case KorvFakeCall::DEINIT:
        return "deinit";
    }
    return "?";
}

int korv_init(void)
{
    record(KorvFakeCall::INIT);
    if (state().init_status != 0)
        return state().init_status;
    state().inits_outstanding++;
    return 0;
}

int korv_get_hostname(char **hostname)
{
    record(KorvFakeCall::GET_HOSTNAME);
    if (state().hostname_status != 0)
        return state().hostname_status;
    *hostname = g_strdup(state().hostname.c_str());
    return 0;
}

int korv_get_active_devices(KorvDevice ***devices)
{
    record(KorvFakeCall::GET_ACTIVE_DEVICES);
    if (state().devices_status != 0)
        return state().devices_status;
    auto **array = g_new0(KorvDevice *, state().devices.size() + 1);
    for (size_t i = 0; i < state().devices.size(); i++)
        array[i] = static_cast<KorvDevice *>(g_memdup2(&state().devices[i], sizeof(KorvDevice)));
    state().arrays_outstanding++;
    *devices = array;
    return 0;
}

int korv_device_get_type(const KorvDevice *device, int *type)
{
    record(KorvFakeCall::DEVICE_GET_TYPE);
    if (device->type_status != 0)
        return device->type_status;
    *type = device->type;
    return 0;
}

int korv_device_get_ifindex(const KorvDevice *device, uint32_t *ifindex)
{
    record(KorvFakeCall::DEVICE_GET_IFINDEX);
    if (device->ifindex_status != 0)
        return device->ifindex_status;
    *ifindex = device->ifindex;
    return 0;
}

int korv_device_array_free(KorvDevice **devices)
{
    record(KorvFakeCall::DEVICE_ARRAY_FREE, devices == nullptr);
    if (devices == nullptr)
        return 0;
    for (KorvDevice **device = devices; *device != nullptr; device++)
        g_free(*device);
    g_free(devices);
    state().arrays_outstanding--;
    return 0;
}

int korv_deinit(void)
{
    record(KorvFakeCall::DEINIT);
    state().inits_outstanding--;
    return 0;
}
