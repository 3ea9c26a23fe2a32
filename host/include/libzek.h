// The host's plug-in API (libzek). Each plug-in exports zekFunction with C
// linkage; the host calls it on the host thread.
#pragma once

#include "libvk.h"

extern "C" {
// The entry point every plug-in exports. Inputs belong to the host and are
// only read; arrays stored in output slots pass to the host.
using zekFunctionType = void(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
}

// Raises a host error with an identifier ("family:operation:reason") and a
// printf-style message. It does not return: it throws an exception that the
// host catches at the boundary of the plug-in call, so callers hold every
// lock, file, record and COM reference in RAII owners.
[[noreturn]] void zekErrMsgIdAndTxt(const char* identifier, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Issues a host warning with an identifier; returns.
void zekWarnMsgIdAndTxt(const char* identifier, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Registers the calling plug-in's clean-up routine, run once when the host
// unloads the plug-in or exits. Returns 0.
int zekAtExit(void (*exitfcn)(void));

// The calling plug-in's lock: a locked plug-in is not unloaded.
bool zekIsLocked(void);
void zekLock(void);
void zekUnlock(void);

// Calls the host function `name` with the given inputs; fills the outputs.
// Returns 0 on success, non-zero when the function is unknown or failed.
int zekCallKorvane(int nlhs, vkArray plhs[], int nrhs, vkArray prhs[], const char* name);

// Keeps an array beyond the current call (freed only by vkDestroyArray).
void zekMakeArrayPersistent(vkArray a);

// Prints to the host's command window; returns the number of bytes written.
int zekPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
