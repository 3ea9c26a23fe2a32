// Test stand-in for the stack core header of the same name.
#pragma once
#include "stub_core.h"
