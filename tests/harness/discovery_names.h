// The names the tests meet the daemon by: those it publishes itself under, and what it logs about them.
#pragma once

#include <string>

#include "mdns_discovery_bus.h"

// The daemon's line when the bus takes its name away, or another owner holds it already.
inline const std::string LINE_NAME_LOST = std::string("info: D-Bus name \"") + DISCOVERY_BUS_NAME + "\" was lost";
