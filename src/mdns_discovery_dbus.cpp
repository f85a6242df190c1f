// Placeholder until the front end lands.
#include "mdns_discovery_dbus.h"
#include "introspection_xml.h"
gboolean dbus_setup(void) { return FALSE; }
void dbus_release_name(DbusAfterReleaseFunc cb) { if (cb) cb(); }
void dbus_teardown(void) {}
gboolean discovery_is_ongoing(void) { return FALSE; }
