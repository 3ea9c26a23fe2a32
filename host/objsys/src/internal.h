// What the parts of the object-system library share among themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ryx.h"

namespace kv::objsys {

// Drops the queued events and timers of an object that is being destroyed.
void dropObjectWork(RYInterface* object);

// The running timers of an object whose period is the property `periodName`
// are due one new `period` from now. Any thread.
void rearmTimers(std::uint64_t owner, const std::string& periodName, double period);

// Issues a warning; any thread (queued to the host thread off it).
void warnAnywhere(const std::string& identifier, const std::string& message);

// Raises a host error ("family:operation:reason") on the host thread; off it,
// throws qelzek::QLGeneralException (see qelzek::fcns::error).
[[noreturn]] void raise(const std::string& identifier, const std::string& message);

// A call of the plug-in that made `cls` (see RYClass::getPlugin) for the
// class's code run by the host.
class PluginCall {
 public:
  explicit PluginCall(const RYClass* cls);
  ~PluginCall();
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;
  // Makes an array of the call the caller's (see kv::host::CallScope::adopt).
  vkArray adopt(vkArray a);
  void borrow(const vkArray_tag* a);

 private:
  void* scope_;
};

// Frees `cls` when its product removed it (ApplicationManager::
// removeProductApplication) while objects of it waited for their
// destruction, and none is left now. Host thread.
void releaseRetiredClass(const RYClass* cls);

// Number of host calls running on the host thread (RYCallGuard depth).
int hostCallDepth();

// How long a wait for a completion test pauses after its `round`-th ask
// (0 first): short at first, growing to 10 ms.
std::chrono::microseconds waitSlice(int round);

// Makes the calling thread the host thread when none is bound yet.
void bindHostThreadIfUnbound();

// Case-insensitive comparison of ASCII names.
bool sameName(const std::string& a, const std::string& b);

}  // namespace kv::objsys
