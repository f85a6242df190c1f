# Joins N Discover calls, one per connection, to the discovery the first starts; writes "joined" to MARKER once
# every call has been handled, and exits once all are answered. Usage: joined_callers.py ADDRESS N MARKER
import sys
from gi.repository import Gio, GLib
address, count, marker = sys.argv[1], int(sys.argv[2]), sys.argv[3]
loop = GLib.MainLoop()
state = {"handled": 0, "answered": 0, "failed": 0}
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conns = [Gio.DBusConnection.new_for_address_sync(address, flags, None, None) for _ in range(count)]
def answered(conn, res):
    try:
        v = conn.call_finish(res)
        state["size"] = v.get_size()
        del v
    except GLib.Error as e:
        state["failed"] += 1
        print(e.message, file=sys.stderr)
    state["answered"] += 1
    if state["answered"] == count:
        loop.quit()
def handled(conn, res):
    try:
        conn.call_finish(res)
    except GLib.Error:
        pass
    state["handled"] += 1
    if state["handled"] == count:
        open(marker, "w").write("joined\n")
for c in conns:
    c.call("com.vorn.MDNSDiscovery1", "/com/vorn/MDNSDiscovery", "com.vorn.MDNSDiscovery1", "Discover",
           GLib.Variant("(asu)", (["_ipp._tcp"], 15)), GLib.VariantType("(a(a{sv}))"), 0, 600000, None, answered)
    c.call("com.vorn.MDNSDiscovery1", "/com/vorn/MDNSDiscovery", "com.vorn.MDNSDiscovery1", "Discover",
           GLib.Variant("(asu)", (["_ipp._tcp"], 0)), None, 0, 600000, None, handled)
loop.run()
print("answered", state["answered"], "failed", state["failed"], "size", state.get("size"))
