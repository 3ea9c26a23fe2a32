// Periodic timers served by one platform timer thread.
//
// A timer has an interval in milliseconds, a timer callback run on the timer
// thread each time the interval has passed (with the milliseconds elapsed
// since it last fired) and a kill callback run once when the timer is
// deleted. Results of the callbacks are ignored; either may be NULL.
//
// Threads and locks: timer callbacks run on the timer thread while it holds
// the timer mutex; kill callbacks run on the deleting thread while it holds
// the timer mutex. The mutex is recursive, so a callback may create and
// delete timers, itself included. The thread never sleeps longer than 200 ms
// while a timer exists and blocks (using no processor time) while none does.
// A table of 100 timers is all there is (no heap).
#pragma once

#include "opcua_statuscodes.h"

struct OpcUa_P_Timer;
typedef OpcUa_P_Timer* OpcUa_Timer;

typedef OpcUa_StatusCode (OpcUa_P_Timer_Callback)(OpcUa_Void* pvUserData, OpcUa_Timer hTimer,
                                                  OpcUa_UInt32 msecElapsed);

inline constexpr OpcUa_UInt32 OpcUa_P_Timer_MaxTimers = 100;
inline constexpr OpcUa_UInt32 OpcUa_P_Timer_MaxSleep = 200;

// Starts the module: the timer mutex, its semaphores and the timer thread.
// The first failure is returned; what was made stays for OpcUa_P_Timer_Cleanup,
// which is safe after any failure here. BadInvalidState when already started.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Timer_Initialize();

// Stops the module: ends and joins the timer thread, then deletes every timer
// still in use (their kill callbacks run in table order on the calling
// thread), then the mutex and semaphores. Never waits for a thread that did
// not start; nothing to do when the module is stopped. Must not be called
// from a timer callback.
OpcUa_Void OpcUa_P_Timer_Cleanup();

// Creates a timer in the lowest free slot; *phTimer is the handle (set NULL
// first). BadInvalidArgument for NULL phTimer or an interval of 0 (no slot
// used); BadInvalidState while the module is stopped or stopping (a kill
// callback run by the clean-up);
// BadResourceUnavailable when all 100 are in use. Thread-safe. The
// timer is first considered when the thread's current sleep ends.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Timer_Create(OpcUa_Timer* phTimer, OpcUa_UInt32 msecInterval,
                                                    OpcUa_P_Timer_Callback* fpTimerCallback,
                                                    OpcUa_P_Timer_Callback* fpKillCallback,
                                                    OpcUa_Void* pvUserData);

// Runs the kill callback (with the ms since the timer last fired), frees the
// slot and sets *phTimer NULL. BadInvalidArgument for a NULL variable or
// timer, a handle that is no slot, or a slot not in use (a second delete).
// Thread-safe; may be called from any timer's callback.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Timer_Delete(OpcUa_Timer* phTimer);

// Milliseconds from tick `start` to tick `end`, modulo 2^32 (a wrap of the
// tick count between the two readings does not disturb it).
constexpr OpcUa_UInt32 OpcUa_P_Timer_TickDifference(OpcUa_UInt32 start, OpcUa_UInt32 end)
{
    return end - start;
}
