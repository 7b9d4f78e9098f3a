/*
 * Declares the runtime-loaded function table for the secrets layer. One X-macro list names every
 * GLib, GIO and libsecret function the layer calls, and it is expanded twice. The struct below
 * turns each name into a pointer member typed from the real declaration. SecretServiceLibrary.cpp
 * turns each name into a symbol lookup by the same name. Adding a call therefore means adding one
 * line to the list; the member and its loading then follow, and a mistyped name fails to compile.
 */
#pragma once

// libsecret and the GLib calls it needs, loaded at run time: a program that never touches
// the secret store (serving an ad-hoc target, a headless machine without a keyring) then
// neither links nor loads them. Only the secrets layer includes this header.

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <string>

namespace quillhaven {

// Each entry must name a function declared in gio.h or secret.h, because both expansions use it as
// an identifier and as a string. Loading follows this order, so a missing library function is
// reported as the first absent name in the list. Removing an entry that the secrets code still
// calls through lib() breaks the build there.
#define QUILLHAVEN_SECRET_SERVICE_FUNCTIONS(X)                                                     \
    X(g_bus_get)                                                                                   \
    X(g_bus_get_finish)                                                                            \
    X(g_cancellable_cancel)                                                                        \
    X(g_cancellable_new)                                                                           \
    X(g_dbus_connection_is_closed)                                                                 \
    X(g_dbus_connection_set_exit_on_close)                                                         \
    X(g_dbus_error_strip_remote_error)                                                             \
    X(g_dbus_proxy_get_connection)                                                                 \
    X(g_error_free)                                                                                \
    X(g_free)                                                                                      \
    X(g_hash_table_insert)                                                                         \
    X(g_hash_table_new_full)                                                                       \
    X(g_hash_table_unref)                                                                          \
    X(g_list_free)                                                                                 \
    X(g_list_free_full)                                                                            \
    X(g_main_context_iteration)                                                                    \
    X(g_main_context_new)                                                                          \
    X(g_main_context_pop_thread_default)                                                           \
    X(g_main_context_push_thread_default)                                                          \
    X(g_main_context_unref)                                                                        \
    X(g_object_ref)                                                                                \
    X(g_object_unref)                                                                              \
    X(g_source_attach)                                                                             \
    X(g_source_destroy)                                                                            \
    X(g_source_set_callback)                                                                       \
    X(g_source_unref)                                                                              \
    X(g_str_equal)                                                                                 \
    X(g_str_hash)                                                                                  \
    X(g_strdup)                                                                                    \
    X(g_timeout_source_new)                                                                        \
    X(secret_item_delete)                                                                          \
    X(secret_item_delete_finish)                                                                   \
    X(secret_item_set_secret)                                                                      \
    X(secret_item_set_secret_finish)                                                               \
    X(secret_service_disconnect)                                                                   \
    X(secret_service_get)                                                                          \
    X(secret_service_get_finish)                                                                   \
    X(secret_service_lookup)                                                                       \
    X(secret_service_lookup_finish)                                                                \
    X(secret_service_search)                                                                       \
    X(secret_service_search_finish)                                                                \
    X(secret_service_store)                                                                        \
    X(secret_service_store_finish)                                                                 \
    X(secret_value_get)                                                                            \
    X(secret_value_new)                                                                            \
    X(secret_value_unref)

// The functions, each under its own name. A function that GLib also defines as a macro
// (g_object_ref, g_str_equal) is called as (lib.name)(...), so the macro stays out of it.
struct SecretServiceLibrary {
// decltype(&::name) takes the exact pointer type from the global declaration, so a call through
// the member is checked against the real signature. A function-like macro of the same name is not
// expanded here, since no parenthesis follows the name. Every member starts null until loading
// fills it.
#define QUILLHAVEN_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
    // One member per list entry, in list order.
    QUILLHAVEN_SECRET_SERVICE_FUNCTIONS(QUILLHAVEN_SECRET_MEMBER)
#undef QUILLHAVEN_SECRET_MEMBER
};

// The library, loaded on first use from any thread; null when libsecret (or one of the
// functions) cannot be had, and then why in `error`.
const SecretServiceLibrary* secretServiceLibrary(std::string& error);

} // namespace quillhaven
