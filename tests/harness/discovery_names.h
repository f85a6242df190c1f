// The names under which the daemon publishes itself, as its callers use them.
#pragma once

constexpr const char *DISCOVERY_BUS_NAME = "com.vorn.MDNSDiscovery1";
constexpr const char *DISCOVERY_OBJECT_PATH = "/com/vorn/MDNSDiscovery";
constexpr const char *DISCOVERY_INTERFACE = "com.vorn.MDNSDiscovery1";
