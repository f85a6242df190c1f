// An owning pointer for a GLib object that outlives the scope g_autoptr would give it: a member, a container's
// element, a function's result. The free function is part of the type, so the pointer is one word and a
// default-constructed one is empty:
//
//     GLibPtr<GVariant, g_variant_unref> group_ids;
//     GLibPtr<GDBusConnection, g_object_unref> bus{g_dbus_connection_new_for_address_sync(...)};
//
// The free function runs once, when the pointer goes or is reset, and never for nullptr.
#pragma once

#include <memory>

template <auto free_fn>
struct GLibDeleter {
    template <typename T>
    void operator()(T *object) const noexcept
    {
        free_fn(object);
    }
};

template <typename T, auto free_fn>
using GLibPtr = std::unique_ptr<T, GLibDeleter<free_fn>>;
