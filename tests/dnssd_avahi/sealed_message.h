// Messages made with sd-bus and sealed, so that the library's readers take them as they take one read off the bus:
// for the tests and fuzz targets of what reads avahi-daemon's bodies, without a bus.
#ifndef SEALED_MESSAGE_H
#define SEALED_MESSAGE_H

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>

struct SealedMessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using SealedMessage = std::unique_ptr<sd_bus_message, SealedMessageUnref>;

// A signal whose body `append` writes with sd-bus's append calls; NULL when sd-bus refuses what it writes.
SealedMessage sealed_message(const std::function<int(sd_bus_message *)> &append);

#endif // SEALED_MESSAGE_H
