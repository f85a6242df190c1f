// The names the tests meet the daemon by: those it publishes itself under, what it logs about them, and the D-Bus
// errors that the daemon, or the bus on the way to it, answers a caller with.
#pragma once

#include <string>

#include "discovery_interface.h"

// The daemon's line when the bus takes its name away, or another owner holds it already.
inline const std::string LINE_NAME_LOST = std::string("info: D-Bus name \"") + DISCOVERY_BUS_NAME + "\" was lost";

inline constexpr const char *ERROR_FAILED = DISCOVERY_ERROR_FAILED;
inline constexpr const char *ERROR_INVALID_ARGS = DISCOVERY_ERROR_INVALID_ARGS;
inline constexpr const char *ERROR_ACCESS_DENIED = DISCOVERY_ERROR_ACCESS_DENIED;
inline constexpr const char *ERROR_LIMITS_EXCEEDED = DISCOVERY_ERROR_LIMITS_EXCEEDED;
inline constexpr char ERROR_UNKNOWN_METHOD[] = "org.freedesktop.DBus.Error.UnknownMethod";
// From the bus: no owner for the name, now (NameHasNoOwner) or to be started (ServiceUnknown); the daemon gone
// without an answer (NoReply); an activated daemon that exited before it owned the name (Spawn.ChildExited).
inline constexpr char ERROR_NAME_HAS_NO_OWNER[] = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr char ERROR_SERVICE_UNKNOWN[] = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr char ERROR_NO_REPLY[] = "org.freedesktop.DBus.Error.NoReply";
inline constexpr char ERROR_SPAWN_CHILD_EXITED[] = "org.freedesktop.DBus.Error.Spawn.ChildExited";
