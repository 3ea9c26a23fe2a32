// A recording encoder and decoder for testing the generated structure
// operations without the real binary codec (see fake_codec.cpp).
#pragma once

#include "opcua_types.h"

#include <string>
#include <utility>
#include <vector>

namespace fake {

// Elements a read array gets.
constexpr OpcUa_Int32 kArrayLength = 2;

struct CodecState
{
    int depth = 0;                                          // > 0 inside a nested structure
    std::vector<std::pair<std::string, std::string>> log;   // (slot[:type], field) at depth 0
    std::vector<long> logCalls;                             // the call index of each log entry
    long calls = 0;                                         // slot calls at every depth
    long failAt = -1;                                       // the call that fails
    OpcUa_StatusCode failStatus = 0x80070000;               // what it returns
    OpcUa_StatusCode goodStatus = OpcUa_Good;               // what the others return
    long long bytes = 0;                                    // written outside size mode
};

extern CodecState g_state;

void Reset();
OpcUa_Encoder MakeEncoder();
OpcUa_Decoder MakeDecoder();

} // namespace fake
