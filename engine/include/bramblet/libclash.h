#pragma once

/*
 * The proxy engine as a loadable library ("libclash.so"). The host hands the
 * library a table of native functions once (initNativeApiBridge); the library
 * answers asynchronous calls by posting texts to the host's port ids.
 *
 * Texts passed in are NUL-terminated UTF-8 owned by the caller and only read
 * during the call. Texts returned (char*) are owned by the caller afterwards and
 * must be released with freeCString.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define BRAMBLET_EXPORT __declspec(dllexport)
#else
#define BRAMBLET_EXPORT __attribute__((visibility("default")))
#endif

/* Posts `text` to the host's port `port`. The host copies the text before it
 * returns; the call may come from any thread. Returns non-zero when delivered. */
typedef int (*BrambletPostText)(long long port, const char* text);

/* The table passed (as void*) to initNativeApiBridge. */
typedef struct BrambletNativeApi {
    uint32_t version; /* BRAMBLET_NATIVE_API_VERSION */
    BrambletPostText postText;
} BrambletNativeApi;

#define BRAMBLET_NATIVE_API_VERSION 1u

/* Receives the host's table (a BrambletNativeApi*); called once, before any other function. */
BRAMBLET_EXPORT void initNativeApiBridge(void* api);
/* Push messages ({"type","data"} as JSON text) are posted to this port from now on. */
BRAMBLET_EXPORT void attachMessagePort(long long port);
/* Runs one action (JSON text {"method","data","id"}) and posts the JSON text of its
 * reply {"method","data","id","code"} to `port`. */
BRAMBLET_EXPORT void invokeAction(char* action, long long port);
/* Starts the engine's listeners (the mixed port of the configuration). */
BRAMBLET_EXPORT void startListener(void);
/* Initialises the engine, applies the configuration and the state in one go and posts
 * an error text to `port` (the empty text on success). */
BRAMBLET_EXPORT void quickStart(char* initParams, char* setupParams, char* stateParams, long long port);
/* JSON text {"up","down"}: bytes since the previous call. */
BRAMBLET_EXPORT char* getTraffic(void);
/* The profile name of the current state. */
BRAMBLET_EXPORT char* getCurrentProfileName(void);
/* JSON text of the VPN options. */
BRAMBLET_EXPORT char* getAndroidVpnOptions(void);
/* The system's DNS servers, as a comma-separated text. */
BRAMBLET_EXPORT void updateDns(char* dns);
/* Releases a text returned by this library. */
BRAMBLET_EXPORT void freeCString(char* text);

#ifdef __cplusplus
}
#endif
