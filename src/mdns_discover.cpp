// Placeholder until the engine lands.
#include "mdns_discover.h"
#include <dns_sd.h>
#include <korv.h>
gboolean mdns_discover(GList *, guint, MdnsDiscoverDoneFunc, gpointer, GError **error)
{
    g_set_error_literal(error, g_quark_from_static_string("mdns-discover-error"), 0, "Device discovery operation failed");
    return FALSE;
}
