// libmosquitto (the MQTT client library of Eclipse Mosquitto, ABI libmosquitto.so.1), loaded
// when an mqtt:// output opens, as libcurl is for influx:// (curl_abi.h): the program then
// needs neither the library nor its header otherwise, and the wheel's copy carries neither
// libmosquitto nor the OpenSSL it links. The functions and values below are the part of
// mosquitto.h that the output uses; tests/tools/mosquitto_abi_test.cpp checks every one of
// them against mosquitto.h.
#ifndef KESTROVA_OUTPUT_MOSQUITTO_LIBRARY_H
#define KESTROVA_OUTPUT_MOSQUITTO_LIBRARY_H

#include <string>

struct mosquitto; // a client, opaque

namespace mosqabi {

enum : int {
    ERR_SUCCESS = 0, // MOSQ_ERR_SUCCESS
    ERR_ERRNO = 14, // MOSQ_ERR_ERRNO: errno says why
    LOG_ERR = 1 << 3, // MOSQ_LOG_ERR
    OPT_TLS_USE_OS_CERTS = 13, // MOSQ_OPT_TLS_USE_OS_CERTS
    VERIFY_PEER = 1, // SSL_VERIFY_PEER, for mosquitto_tls_opts_set
    // The broker's CONNACK codes of MQTT 3.1.1 (mqtt_protocol.h).
    CONNACK_ACCEPTED = 0,
    CONNACK_SERVER_UNAVAILABLE = 3,
};

} // namespace mosqabi

// libmosquitto's functions: mosquitto_lib_init, mosquitto_new, ... mosquitto_connack_string.
struct MosquittoLibrary {
    int (*libInit)();
    struct mosquitto *(*create)(const char *id, bool clean_session, void *context); // mosquitto_new
    void (*destroy)(struct mosquitto *client);
    int (*usernamePasswordSet)(struct mosquitto *client, const char *user, const char *password);
    int (*tlsSet)(struct mosquitto *client, const char *cafile, const char *capath,
                  const char *certfile, const char *keyfile,
                  int (*pw_callback)(char *buf, int size, int rwflag, void *userdata));
    int (*tlsOptsSet)(struct mosquitto *client, int cert_reqs, const char *tls_version,
                      const char *ciphers);
    int (*tlsInsecureSet)(struct mosquitto *client, bool insecure);
    int (*intOption)(struct mosquitto *client, int option, int value); // enum mosq_opt_t
    int (*connect)(struct mosquitto *client, const char *host, int port, int keepalive);
    int (*loop)(struct mosquitto *client, int timeout, int max_packets);
    int (*publish)(struct mosquitto *client, int *mid, const char *topic, int payloadlen,
                   const void *payload, int qos, bool retain);
    int (*disconnect)(struct mosquitto *client);
    void (*connectCallbackSet)(struct mosquitto *client,
                               void (*on_connect)(struct mosquitto *, void *, int));
    void (*publishCallbackSet)(struct mosquitto *client,
                               void (*on_publish)(struct mosquitto *, void *, int));
    void (*logCallbackSet)(struct mosquitto *client,
                           void (*on_log)(struct mosquitto *, void *, int, const char *));
    const char *(*errorString)(int code);
    const char *(*connackString)(int code);
};

// Loads libmosquitto.so.1 once and initialises it; its functions, or NULL with the reason.
const MosquittoLibrary *loadMosquitto(std::string *why);

#endif // KESTROVA_OUTPUT_MOSQUITTO_LIBRARY_H
