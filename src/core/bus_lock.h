/*
 * The one lock around libusb 0.1's global bus and device lists, shared by both libraries.
 * Defined in KestrovaBoard (bus_lock.cpp); KestrovaDAQ links KestrovaBoard and reaches the
 * lock through the one private symbol below.
 */
#ifndef KESTROVA_CORE_BUS_LOCK_H
#define KESTROVA_CORE_BUS_LOCK_H

#include "lock.h"

#if !defined(_WIN32) && defined(__GNUC__)
#define KESTROVA_PRIVATE_API __attribute__((visibility("default")))
#else
#define KESTROVA_PRIVATE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The process's bus lock, with fork() made to wait for it (and for every open
 * KestrovaBoard handle) from the first call on. Not part of the public API: exported from
 * libKestrovaBoard.so.1 in the version node KESTROVA_PRIVATE_1 and from KestrovaBoard.dll
 * under its own name, for KestrovaDAQ alone. */
KESTROVA_PRIVATE_API HeldMutex *kestrova_private_bus_lock(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVA_CORE_BUS_LOCK_H */
