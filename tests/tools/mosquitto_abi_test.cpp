// The functions and values of output/mosquitto_library.h against libmosquitto's own header:
// the tool loads libmosquitto at run time with its own declarations of what it calls, and a
// wrong one would call a function with the wrong arguments or set another option. Then the
// loader against the installed library: it finds every function.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "output/mosquitto_library.h"

namespace {

template <typename Ours, typename Theirs>
constexpr bool sameType = std::is_same<Ours, Theirs>::value;

using L = MosquittoLibrary;
static_assert(sameType<decltype(L::libInit), decltype(&mosquitto_lib_init)>, "lib_init");
static_assert(sameType<decltype(L::create), decltype(&mosquitto_new)>, "new");
static_assert(sameType<decltype(L::destroy), decltype(&mosquitto_destroy)>, "destroy");
static_assert(sameType<decltype(L::usernamePasswordSet), decltype(&mosquitto_username_pw_set)>,
              "username_pw_set");
static_assert(sameType<decltype(L::tlsSet), decltype(&mosquitto_tls_set)>, "tls_set");
static_assert(sameType<decltype(L::tlsOptsSet), decltype(&mosquitto_tls_opts_set)>, "tls_opts_set");
static_assert(sameType<decltype(L::tlsInsecureSet), decltype(&mosquitto_tls_insecure_set)>,
              "tls_insecure_set");
// Its option is an enum mosq_opt_t, passed as the int it is.
static_assert(sameType<decltype(L::intOption), int (*)(struct mosquitto *, int, int)> &&
                  sameType<decltype(&mosquitto_int_option),
                           int (*)(struct mosquitto *, enum mosq_opt_t, int)> &&
                  sizeof(enum mosq_opt_t) == sizeof(int),
              "int_option");
static_assert(sameType<decltype(L::connect), decltype(&mosquitto_connect)>, "connect");
static_assert(sameType<decltype(L::loop), decltype(&mosquitto_loop)>, "loop");
static_assert(sameType<decltype(L::publish), decltype(&mosquitto_publish)>, "publish");
static_assert(sameType<decltype(L::disconnect), decltype(&mosquitto_disconnect)>, "disconnect");
static_assert(sameType<decltype(L::connectCallbackSet), decltype(&mosquitto_connect_callback_set)>,
              "connect_callback_set");
static_assert(sameType<decltype(L::publishCallbackSet), decltype(&mosquitto_publish_callback_set)>,
              "publish_callback_set");
static_assert(sameType<decltype(L::logCallbackSet), decltype(&mosquitto_log_callback_set)>,
              "log_callback_set");
static_assert(sameType<decltype(L::errorString), decltype(&mosquitto_strerror)>, "strerror");
static_assert(sameType<decltype(L::connackString), decltype(&mosquitto_connack_string)>,
              "connack_string");

TEST(MosquittoAbi, EveryValueIsMosquittos)
{
    const struct {
        const char *name;
        int ours;
        int theirs;
    } values[] = {
        {"MOSQ_ERR_SUCCESS", mosqabi::ERR_SUCCESS, MOSQ_ERR_SUCCESS},
        {"MOSQ_ERR_ERRNO", mosqabi::ERR_ERRNO, MOSQ_ERR_ERRNO},
        {"MOSQ_LOG_ERR", mosqabi::LOG_ERR, MOSQ_LOG_ERR},
        {"MOSQ_OPT_TLS_USE_OS_CERTS", mosqabi::OPT_TLS_USE_OS_CERTS, MOSQ_OPT_TLS_USE_OS_CERTS},
        {"CONNACK_ACCEPTED", mosqabi::CONNACK_ACCEPTED, CONNACK_ACCEPTED},
        {"CONNACK_REFUSED_SERVER_UNAVAILABLE", mosqabi::CONNACK_SERVER_UNAVAILABLE,
         CONNACK_REFUSED_SERVER_UNAVAILABLE},
    };
    for (const auto &value : values)
        EXPECT_EQ(value.ours, value.theirs) << value.name;
    EXPECT_EQ(mosqabi::VERIFY_PEER, 1); // SSL_VERIFY_PEER of openssl/ssl.h
}

TEST(MosquittoAbi, TheLoaderFindsEveryFunction)
{
    std::string why;
    const MosquittoLibrary *found = loadMosquitto(&why);
    ASSERT_NE(found, nullptr) << why;
    const L &l = *found;
    const void *functions[] = {
        reinterpret_cast<const void *>(l.libInit),
        reinterpret_cast<const void *>(l.create),
        reinterpret_cast<const void *>(l.destroy),
        reinterpret_cast<const void *>(l.usernamePasswordSet),
        reinterpret_cast<const void *>(l.tlsSet),
        reinterpret_cast<const void *>(l.tlsOptsSet),
        reinterpret_cast<const void *>(l.tlsInsecureSet),
        reinterpret_cast<const void *>(l.intOption),
        reinterpret_cast<const void *>(l.connect),
        reinterpret_cast<const void *>(l.loop),
        reinterpret_cast<const void *>(l.publish),
        reinterpret_cast<const void *>(l.disconnect),
        reinterpret_cast<const void *>(l.connectCallbackSet),
        reinterpret_cast<const void *>(l.publishCallbackSet),
        reinterpret_cast<const void *>(l.logCallbackSet),
        reinterpret_cast<const void *>(l.errorString),
        reinterpret_cast<const void *>(l.connackString),
    };
    // A function added to the library's table must be added here too.
    static_assert(sizeof functions == sizeof(MosquittoLibrary), "a function left out");
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; i++)
        EXPECT_NE(functions[i], nullptr) << "function " << i << " of MosquittoLibrary";
    // Called through the table, as the output names a refusal.
    EXPECT_STREQ(l.connackString(CONNACK_REFUSED_NOT_AUTHORIZED),
                 "Connection Refused: not authorised.");
}

} // namespace
