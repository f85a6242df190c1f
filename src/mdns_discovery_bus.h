// The names under which the daemon publishes its one object, for the daemon, its client, the benchmark and the
// tests alike. The installed files under data/ (bus policy, activation file, interface description) are named after
// DISCOVERY_BUS_NAME and spell it too.
#pragma once

inline constexpr char DISCOVERY_BUS_NAME[] = "com.vorn.MDNSDiscovery1";
inline constexpr char DISCOVERY_OBJECT_PATH[] = "/com/vorn/MDNSDiscovery";
inline constexpr char DISCOVERY_INTERFACE[] = "com.vorn.MDNSDiscovery1";
