/*
 * Looks up the name and one-line text of a status code in a table built from the same definition
 * list as the constants, matching on the top 16 bits only.
 */
#include "opcua_statuscodes.h"

namespace {

struct StatusEntry
{
    OpcUa_StatusCode code;
    const OpcUa_CharA* name;
    const OpcUa_CharA* text;
};

constexpr StatusEntry kStatusTable[] = {
#define OPCUA_STATUSCODE(name, value, text) {value, #name, text},
#include "opcua_statuscodes.def"
#undef OPCUA_STATUSCODE
};

const StatusEntry* FindEntry(OpcUa_StatusCode s)
{
    for (const StatusEntry& e : kStatusTable)
    {
        // Masking drops the flag bits, so a code with flags set finds its plain entry; the scan is
        // linear and the first match wins.
        if (e.code == (s & 0xFFFF0000u))
        {
            return &e;
        }
    }
    return nullptr;
}

} // namespace

const OpcUa_CharA* OpcUa_StatusCode_GetName(OpcUa_StatusCode s)
{
    const StatusEntry* e = FindEntry(s);
    return e != nullptr ? e->name : nullptr;
}

const OpcUa_CharA* OpcUa_StatusCode_GetText(OpcUa_StatusCode s)
{
    const StatusEntry* e = FindEntry(s);
    return e != nullptr ? e->text : nullptr;
}
