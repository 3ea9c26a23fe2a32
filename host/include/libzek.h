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

// Registers the calling plug-in's clean-up routine (replacing an earlier
// one), run once when the host unloads the plug-in or exits. The calling
// plug-in is the one whose zekFunction is running on this thread. Returns 0;
// non-zero when no plug-in call is running.
int zekAtExit(void (*exitfcn)(void));

// The calling plug-in's lock: a locked plug-in is not unloaded (it still
// runs its exit routine when the host exits). Without a running plug-in call
// zekLock/zekUnlock do nothing and zekIsLocked is false.
bool zekIsLocked(void);
void zekLock(void);
void zekUnlock(void);

// Calls the host function `name` with the given inputs; fills the outputs
// (temporaries of the running call). Returns 0 on success, non-zero when the
// function is unknown or failed; the outputs are then left untouched.
// "getpref" (group, name, default): the stored preference group/name, else
// a copy of the default; fails when neither exists.
int zekCallKorvane(int nlhs, vkArray plhs[], int nrhs, vkArray prhs[], const char* name);

// Keeps an array beyond the current call (freed only by vkDestroyArray).
// Elements of containers and the call's inputs are left as they are.
void zekMakeArrayPersistent(vkArray a);

// Prints to the host's command window; returns the number of bytes written.
int zekPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
