// Ownership bookkeeping of arrays: call temporaries, containers, persistent
// arrays and borrowed inputs. All transitions take one process-wide mutex, so
// arrays may be created and freed on any thread.
#pragma once

#include "vk_array.h"

namespace kv::host {

// A new array becomes a temporary of the calling thread's innermost call, or
// Free when no call runs on this thread.
void register_new(ArrayImpl* a);
// Makes `value` an element of `container`. Raises a host error when value is
// an input of a running call, already an element of a container, or the
// container itself or one of its ancestors.
void take_into(ArrayImpl* container, ArrayImpl* value);
// Keeps a temporary (or free) array beyond the call.
void make_persistent(ArrayImpl* a);
// vkDestroyArray: refuses borrowed inputs, empties the slot of a contained
// array, then frees the array and everything in it.
void destroy_array(ArrayImpl* a);

}  // namespace kv::host
