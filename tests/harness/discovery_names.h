// The names the tests meet the daemon by: those it publishes itself under, what it logs about them, and the D-Bus
// errors that the daemon, or the bus on the way to it, answers a caller with.
#pragma once

#include <string>

#include "mdns_discovery_bus.h"

// The daemon's line when the bus takes its name away, or another owner holds it already.
inline const std::string LINE_NAME_LOST = std::string("info: D-Bus name \"") + DISCOVERY_BUS_NAME + "\" was lost";

inline constexpr char ERROR_FAILED[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr char ERROR_INVALID_ARGS[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char ERROR_ACCESS_DENIED[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char ERROR_LIMITS_EXCEEDED[] = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr char ERROR_UNKNOWN_METHOD[] = "org.freedesktop.DBus.Error.UnknownMethod";
// From the bus: no owner for the name, now (NameHasNoOwner) or to be started (ServiceUnknown); the daemon gone
// without an answer (NoReply); an activated daemon that exited before it owned the name (Spawn.ChildExited).
inline constexpr char ERROR_NAME_HAS_NO_OWNER[] = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr char ERROR_SERVICE_UNKNOWN[] = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr char ERROR_NO_REPLY[] = "org.freedesktop.DBus.Error.NoReply";
inline constexpr char ERROR_SPAWN_CHILD_EXITED[] = "org.freedesktop.DBus.Error.Spawn.ChildExited";
