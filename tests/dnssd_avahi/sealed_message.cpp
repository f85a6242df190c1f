#include "sealed_message.h"

#include <sys/socket.h>

namespace
{

// sd-bus makes messages only for a started bus: this one is started over a socketpair and never sends. Made once,
// and kept to the end of the process.
sd_bus *message_bus(void)
{
    static sd_bus *const bus = [] {
        int fds[2];
        sd_bus *made = nullptr;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) < 0 || sd_bus_new(&made) < 0)
            return made;
        if (sd_bus_set_fd(made, fds[0], fds[0]) < 0 || sd_bus_start(made) < 0)
            return sd_bus_unref(made);
        return made; // fds[1] stays open, so that what sd-bus writes as it starts has somewhere to go
    }();
    return bus;
}

} // namespace

SealedMessage sealed_message(const std::function<int(sd_bus_message *)> &append)
{
    static uint64_t cookie = 0;
    sd_bus_message *message = nullptr;
    if (message_bus() == nullptr ||
        sd_bus_message_new_signal(message_bus(), &message, "/Client1/Object2", "org.freedesktop.Avahi.X", "Event") < 0)
        return nullptr;
    SealedMessage held(message);
    if (append(message) < 0 || sd_bus_message_seal(message, ++cookie, 0) < 0)
        return nullptr;
    return held;
}
