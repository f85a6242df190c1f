// Placeholder until the lifecycle lands.
#include "mdns_discovery_dbus.h"
#include "vnlog.h"
int main() { vn_log_stdout(); return dbus_setup() ? 0 : 1; }
