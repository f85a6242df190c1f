// The daemon under test inside a rig's device, as the suites of this folder start it.
#pragma once

#include "daemon_process.h"
#include "netns_rig.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#ifndef DAEMON_DNSSD_PROVIDER
#error "DAEMON_DNSSD_PROVIDER must name the DNS-SD provider the daemon is built with"
#endif

// Whether the daemon's DNS-SD library asks the network itself, beside the device's avahi-daemon, instead of asking
// avahi-daemon: then avahi-daemon leaving the bus or freezing is no fault of the daemon's, and a test of what that
// does to a discovery has nothing to test.
inline bool daemon_asks_the_network_itself()
{
    return std::string_view(DAEMON_DNSSD_PROVIDER) == "mdns";
}

// Skips a test of what the device's avahi-daemon does to a discovery that goes through it.
#define SKIP_UNLESS_THE_DAEMON_GOES_THROUGH_AVAHI()                                                                    \
    do {                                                                                                               \
        if (daemon_asks_the_network_itself())                                                                          \
            GTEST_SKIP() << "the daemon's DNS-SD library asks the network itself, not the device's avahi-daemon";      \
    } while (0)

// The daemon's options inside `rig`'s device, on its bus, with `prefix` run inside the device before it (each word
// of which execs the next).
inline DaemonOptions daemon_in_device(const NetnsRig &rig, const std::vector<std::string> &prefix = {})
{
    DaemonOptions options = daemon_on_bus(rig.bus_address());
    options.command_prefix = rig.exec_prefix();
    options.command_prefix.insert(options.command_prefix.end(), prefix.begin(), prefix.end());
    return options;
}

// Starts `binary` with `options` as `*daemon` and waits until it owns its name on `client`'s bus.
inline ::testing::AssertionResult start_daemon_owning_name(std::unique_ptr<DaemonProcess> *daemon,
                                                           const std::string &binary, const DaemonOptions &options,
                                                           GDBusConnection *client, guint limit_ms)
{
    *daemon = std::make_unique<DaemonProcess>(binary);
    if (!(*daemon)->start(options))
        return ::testing::AssertionFailure() << (*daemon)->failure();
    if (!(*daemon)->wait_for_name(client, true, limit_ms))
        return ::testing::AssertionFailure() << "the daemon never owned its name\n" << (*daemon)->output();
    return ::testing::AssertionSuccess();
}
