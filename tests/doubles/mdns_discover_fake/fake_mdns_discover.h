// A scripted stand-in for the discovery engine, linked in place of it: it records every mdns_discover call and
// lets the test decide how the call ends and when a started discovery completes.
#pragma once

#include <string>
#include <vector>

#include "mdns_discover.h"

struct FakeDiscoverCall {
    std::vector<std::string> services;
    guint timeout = 0;
    MdnsDiscoverDoneFunc done_cb = nullptr;
    gpointer user_data = nullptr;
};

enum class FakeOutcome {
    START,                // returns TRUE; the test completes it with fake_discover_complete
    REFUSE_ARGUMENTS,     // returns FALSE with "Invalid services string", done_cb never called
    FAIL_AFTER_ACCEPTING, // calls done_cb(NULL, FALSE) before returning FALSE with "Device discovery operation failed"
};

// What the next mdns_discover calls do.
extern FakeOutcome fake_discover_outcome;
// Every mdns_discover call so far, in order.
extern std::vector<FakeDiscoverCall> fake_discover_calls;

// True between a started discovery and its completion.
bool fake_discover_running();
// Completes the running discovery through its done_cb, as the engine does: `devices` is lent for the call.
void fake_discover_complete(GHashTable *devices, gboolean success);
// Back to START with no calls recorded; a discovery still running is completed as failed first.
void fake_discover_reset();
