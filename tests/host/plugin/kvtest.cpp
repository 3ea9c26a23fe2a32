#include "libzek.h"
extern "C" void zekFunction(int, vkArray[], int, const vkArray[]) {}
