// Running dnssd_mdns_rig_client (the poll-only caller of the DNS-SD API) inside a rig's device, for the provider's
// rig tests.
#pragma once

#include "netns_rig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#ifndef RIG_CLIENT
#error "RIG_CLIENT must name dnssd_mdns_rig_client"
#endif

// The argv that runs the client with `args` inside the device.
inline std::vector<std::string> rig_client_argv(const NetnsRig &rig, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = rig.exec_prefix();
    argv.push_back(RIG_CLIENT);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the client inside the device to its end (a failure of the test when it exits other than 0); its lines.
inline std::vector<std::string> run_rig_client(const NetnsRig &rig, const std::vector<std::string> &args)
{
    std::string output, why;
    EXPECT_TRUE(NetnsRig::run_command(rig_client_argv(rig, args), &output, &why)) << why << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
