// Prints what the network-device library reports, for tests that run it inside other namespaces:
//   korv_probe devices           one line per active device: "<ifindex> <type> <name>"
//   korv_probe hostname [NAME]   the host name; with NAME, first moves into a UTS namespace of its own and sets it
//   there
#include "korv.h"

#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

namespace
{

int print_devices()
{
    KorvDevice **devices = nullptr;
    if (korv_get_active_devices(&devices) != 0)
        return 1;
    for (KorvDevice **device = devices; *device != nullptr; device++) {
        int type = -1;
        uint32_t ifindex = 0;
        char name[IF_NAMESIZE] = "?";
        if (korv_device_get_type(*device, &type) != 0 || korv_device_get_ifindex(*device, &ifindex) != 0)
            return 1;
        if_indextoname(ifindex, name);
        printf("%u %d %s\n", ifindex, type, name);
    }
    korv_device_array_free(devices);
    return 0;
}

int print_hostname(const char *new_name)
{
    if (new_name != nullptr) {
        if (unshare(CLONE_NEWUTS) != 0) {
            perror("unshare");
            return 2;
        }
        if (sethostname(new_name, strlen(new_name)) != 0) {
            perror("sethostname");
            return 2;
        }
    }
    g_autofree char *hostname = nullptr;
    if (korv_get_hostname(&hostname) != 0)
        return 1;
    printf("%s\n", hostname);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || korv_init() != 0)
        return 2;
    int status = 2;
    if (strcmp(argv[1], "devices") == 0)
        status = print_devices();
    else if (strcmp(argv[1], "hostname") == 0)
        status = print_hostname(argc > 2 ? argv[2] : nullptr);
    korv_deinit();
    return status;
}
