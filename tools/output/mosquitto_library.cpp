/*
 * Resolves the MQTT client functions at run time into one table shared by the whole process. The
 * first call of loadMosquitto opens the library, looks up each function and initialises it; the
 * first step to fail leaves its reason in loadFailure, and the table is then withheld. That
 * outcome is final: later calls return it without another attempt.
 */
#include "mosquitto_library.h"

#include <dlfcn.h>

#include <mutex>

namespace {

MosquittoLibrary library;
std::string loadFailure; // empty once loaded
std::once_flag loadOnce;

// dlsym gives an untyped address, so the field's declared type must match the library's function
// exactly.
template <typename Function>
bool find(void *handle, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    return *function != nullptr;
}

void load()
{
    // RTLD_NOW makes an unresolved symbol fail here rather than in a later call.
    void *handle = dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Read once into a variable, since dlerror clears its message when it returns it.
        const char *why = dlerror();
        loadFailure = std::string("cannot load libmosquitto (libmosquitto.so.1): ") +
                      (why != nullptr ? why : "not found");
        return;
    }
    MosquittoLibrary &l = library;
    // && stops at the first missing name and leaves the later fields null.
    bool found =
        find(handle, "mosquitto_lib_init", &l.libInit) &&
        find(handle, "mosquitto_new", &l.create) && find(handle, "mosquitto_destroy", &l.destroy) &&
        find(handle, "mosquitto_username_pw_set", &l.usernamePasswordSet) &&
        find(handle, "mosquitto_tls_set", &l.tlsSet) &&
        find(handle, "mosquitto_tls_opts_set", &l.tlsOptsSet) &&
        find(handle, "mosquitto_tls_insecure_set", &l.tlsInsecureSet) &&
        find(handle, "mosquitto_int_option", &l.intOption) &&
        find(handle, "mosquitto_connect", &l.connect) && find(handle, "mosquitto_loop", &l.loop) &&
        find(handle, "mosquitto_publish", &l.publish) &&
        find(handle, "mosquitto_disconnect", &l.disconnect) &&
        find(handle, "mosquitto_connect_callback_set", &l.connectCallbackSet) &&
        find(handle, "mosquitto_publish_callback_set", &l.publishCallbackSet) &&
        find(handle, "mosquitto_log_callback_set", &l.logCallbackSet) &&
        find(handle, "mosquitto_strerror", &l.errorString) &&
        find(handle, "mosquitto_connack_string", &l.connackString);
    if (!found) {
        loadFailure = "libmosquitto.so.1 lacks a function of libmosquitto 1.6";
        return;
    }
    // Not thread safe: before any client is made; it stays initialised until the process ends.
    if (l.libInit() != mosqabi::ERR_SUCCESS)
        loadFailure = "libmosquitto could not initialise";
}

} // namespace

const MosquittoLibrary *loadMosquitto(std::string *why)
{
    // Concurrent first callers wait here until load has finished, so loadFailure can be read below
    // without a lock.
    std::call_once(loadOnce, load);
    *why = loadFailure;
    return loadFailure.empty() ? &library : nullptr;
}
