// The daemon under test inside a rig's device, as the suites of this folder start it.
#pragma once

#include "daemon_process.h"
#include "netns_rig.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
