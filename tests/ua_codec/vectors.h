// The codec fixtures made by node-opcua (vectors/codec_vectors.json), and a
// reader per fixture kind that decodes one value through an opened decoder,
// optionally writes it back through an encoder, and frees it.
#pragma once

#include <string>
#include <vector>

#include "codec_fixture.h"

namespace codec
{

struct Vector
{
    const char* name;
    const char* kind;
    const char* hex;
};

inline const std::vector<Vector>& Vectors()
{
    static const std::vector<Vector> all = {
#include "codec_vectors.inc"
    };
    return all;
}

// Decodes one value of `kind` (see Vector; "structure:<TypeName>" is one
// structure body of that generated type) and, when `encoder` is given,
// writes it back. `initialised` receives whether a failed decode left the
// output as its initialise leaves it. The value is freed before returning.
OpcUa_StatusCode DecodeKind(const std::string& kind, OpcUa_Decoder* d, OpcUa_Encoder* encoder,
                            OpcUa_StatusCode* encodeStatus, bool* initialised);

} // namespace codec
