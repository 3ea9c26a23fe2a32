// Reading and checking the inputs of the HDA commands. Each reader refuses
// an input of the wrong class or out of range with a host error naming the
// command and the input: "opc:hda:Zek:InvalidArgument", except where a
// command's own identifier fits better (unknown client ids raise
// "opc:hda:Zek:InvalidClientObject", an empty item list
// "opc:hda:Zek:ReadNoItems"). Numbers are checked to be finite and in range
// before they are truncated.
#pragma once

#include <string>
#include <vector>

#include "kvwin/win32.h"
#include "libvk.h"

namespace quessen::args {

// Raises "opc:hda:Zek:IncorrectArguments" unless nrhs (the command name
// included) is `expected`.
void requireCount(const char* command, int nrhs, int expected);
// A client id: a real numeric or logical scalar, truncated toward zero.
// Non-finite or out-of-range ids name no client.
int clientId(const vkArray_tag* a);
// A time-out in seconds: a number > 0; Inf waits without limit.
double timeout(const char* command, const vkArray_tag* a);
// A text of at most maxUnits - 1 UTF-16 units (a char array, "" allowed).
std::u16string text(const char* command, const char* what, const vkArray_tag* a, std::size_t maxUnits);
// An integer in [lo, hi] given as a finite real number, truncated.
long long integer(const char* command, const char* what, const vkArray_tag* a, double lo, double hi);
// A flag: the first element of a non-empty logical or numeric array.
bool flag(const char* command, const char* what, const vkArray_tag* a);
// Item ids: a cell of char arrays. An empty cell raises `noItemsId`.
std::vector<std::u16string> itemIds(const char* command, const vkArray_tag* a, const char* noItemsId);
// A local serial date number as a UTC FILETIME.
FILETIME time(const char* command, const char* what, const vkArray_tag* a);
// Every element of a non-empty real numeric array as UTC FILETIMEs.
std::vector<FILETIME> times(const char* command, const char* what, const vkArray_tag* a);

}  // namespace quessen::args
