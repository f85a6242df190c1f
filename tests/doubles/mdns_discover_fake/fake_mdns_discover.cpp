#include "fake_mdns_discover.h"

FakeOutcome fake_discover_outcome = FakeOutcome::START;
std::vector<FakeDiscoverCall> fake_discover_calls;

namespace
{
bool running = false;

// A private quark: GLib refuses domain 0 in g_set_error_literal.
GQuark fake_error_quark()
{
    return g_quark_from_static_string("fake-mdns-discover-error");
}
} // namespace

gboolean mdns_discover(GList *services, guint timeout, MdnsDiscoverDoneFunc done_cb, gpointer user_data, GError **error)
{
    g_assert(!running); // the front end never starts a second discovery
    FakeDiscoverCall call;
    for (GList *item = services; item != nullptr; item = item->next)
        call.services.emplace_back(static_cast<const char *>(item->data));
    call.timeout = timeout;
    call.done_cb = done_cb;
    call.user_data = user_data;
    fake_discover_calls.push_back(call);
    switch (fake_discover_outcome) {
    case FakeOutcome::START:
        running = true;
        return TRUE;
    case FakeOutcome::REFUSE_ARGUMENTS:
        g_set_error_literal(error, fake_error_quark(), 0, "Invalid services string");
        return FALSE;
    case FakeOutcome::FAIL_AFTER_ACCEPTING:
        done_cb(nullptr, user_data, FALSE);
        g_set_error_literal(error, fake_error_quark(), 0, "Device discovery operation failed");
        return FALSE;
    }
    g_assert_not_reached();
}

bool fake_discover_running()
{
    return running;
}

void fake_discover_complete(GHashTable *devices, gboolean success)
{
    g_assert(running);
    running = false;
    const FakeDiscoverCall &call = fake_discover_calls.back();
    call.done_cb(devices, call.user_data, success);
}

void fake_discover_reset()
{
    if (running)
        fake_discover_complete(nullptr, FALSE);
    fake_discover_outcome = FakeOutcome::START;
    fake_discover_calls.clear();
}
