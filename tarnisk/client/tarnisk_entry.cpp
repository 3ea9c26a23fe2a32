// The plug-in entry of tarnisk: the commands "getServerList" (FindServers)
// and "getEndpointConfig" (GetEndpoints) for the host. Each call runs one
// whole discovery exchange (opcua_client.h) and converts its records into a
// host structure array; output 2 (when asked for) is the status code. A
// failed exchange is no host error: it gives a 0-by-0 structure array and
// its status. Host errors are raised only for inputs the host passed wrong.
#include <cstring>
#include <memory>
#include <string>

#include "libmatrix.h"
#include "libvk.h"
#include "libzek.h"
#include "libzqi18n.h"
#include "opcua_client.h"

namespace {

constexpr const char* kArgumentInvalid = "opc:ua:Zek:ArgumentInvalid";

const char* const kServerFields[] = {"ApplicationName", "DiscoveryUrl"};
const char* const kEndpointFields[] = {"ApplicationName",           "UserAuthTypes", "ServerCertificate",
                                       "EndpointUrl", "MessageSecurityModeNumber", "ChannelSecurityPolicy"};

// Host texts freed with vkFree on every path.
struct HostTextDeleter
{
    void operator()(char* text) const { vkFree(text); }
};
using HostText = std::unique_ptr<char, HostTextDeleter>;

struct ServerListDeleter
{
    void operator()(OpcUa_Client_ServerRecord* records) const { OpcUa_Client_FreeServerList(records); }
};

struct EndpointList
{
    OpcUa_Client_EndpointRecord* records = nullptr;
    OpcUa_UInt64 count = 0;
    EndpointList() = default;
    EndpointList(const EndpointList&) = delete;
    EndpointList& operator=(const EndpointList&) = delete;
    ~EndpointList() { OpcUa_Client_FreeEndpointList(records, count); }
};

std::string zekGetLocaleId()
{
    fq::i18n::ZqLocale locale = fq::i18n::ZqLocale::global();
    std::string id = locale.language(fq::i18n::ZqLocale::code);
    std::string region = locale.region(fq::i18n::ZqLocale::code);
    if (!region.empty()) id += "-" + region;
    return id;
}

vkArray UInt32Scalar(OpcUa_UInt32 value)
{
    vkArray a = vkCreateNumericMatrix(1, 1, vkUINT32_CLASS, vkREAL);
    *static_cast<OpcUa_UInt32*>(vkGetData(a)) = value;
    return a;
}

vkArray WideText(const char* utf8, const fq::i18n::codecvt_string_to_ustring& converter)
{
    return matrix::to_korvane(matrix::create(fq::i18n::to_ustring(utf8, converter)));
}

// The URL of input 2; raises the host error when it is missing or no text.
HostText UrlInput(int nrhs, const vkArray prhs[])
{
    if (nrhs < 2 || !vkIsChar(prhs[1]))
        zekErrMsgIdAndTxt(kArgumentInvalid, "The second input must be the URL as text.");
    return HostText(vkArrayToString(prhs[1]));
}

void zekGetServerList(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[])
{
    HostText url = UrlInput(nrhs, prhs);
    fq::i18n::codecvt_string_to_ustring converter("UTF-8", true);
    std::string localeId = zekGetLocaleId();

    OpcUa_Client_ServerRecord* raw = nullptr;
    OpcUa_UInt64 count = 0;
    OpcUa_StatusCode status = OpcUa_Client_FindServerList(url.get(), localeId.c_str(), &raw, &count);
    std::unique_ptr<OpcUa_Client_ServerRecord, ServerListDeleter> records(raw);
    if (status != OpcUa_Good) count = 0;

    vkSize dims[2] = {static_cast<vkSize>(count), count != 0 ? 1u : 0u};
    vkArray out = vkCreateStructArray(2, dims, 2, const_cast<const char**>(kServerFields));
    for (OpcUa_UInt64 i = 0; i < count; ++i)
    {
        const OpcUa_Client_ServerRecord& r = records.get()[i];
        vkSetFieldByNumber(out, i, 0, WideText(r.ApplicationName, converter));
        vkSetFieldByNumber(out, i, 1, vkCreateString(r.DiscoveryUrl));
    }
    plhs[0] = out;
    if (nlhs >= 2) plhs[1] = UInt32Scalar(status);
}

void zekGetEndpointConfig(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[])
{
    HostText url = UrlInput(nrhs, prhs);
    fq::i18n::codecvt_string_to_ustring converter("UTF-8", true);
    std::string localeId = zekGetLocaleId();

    EndpointList list;
    OpcUa_StatusCode status = OpcUa_Client_GetEndpointList(url.get(), localeId.c_str(), &list.records, &list.count);
    OpcUa_UInt64 count = status == OpcUa_Good ? list.count : 0;

    vkSize dims[2] = {static_cast<vkSize>(count), count != 0 ? 1u : 0u};
    vkArray out = vkCreateStructArray(2, dims, 6, const_cast<const char**>(kEndpointFields));
    for (OpcUa_UInt64 i = 0; i < count; ++i)
    {
        const OpcUa_Client_EndpointRecord& r = list.records[i];
        vkSetFieldByNumber(out, i, 0, WideText(r.ApplicationName, converter));
        vkArray auth = vkCreateNumericMatrix(1, 1, vkUINT8_CLASS, vkREAL);
        *static_cast<OpcUa_Byte*>(vkGetData(auth)) = r.UserAuthTypes;
        vkSetFieldByNumber(out, i, 1, auth);
        vkSetFieldByNumber(out, i, 2,
                           vkCreateNumericMatrix(1, static_cast<vkSize>(r.ServerCertificateLength), vkUINT8_CLASS,
                                                 vkREAL));
        vkSetFieldByNumber(out, i, 3, vkCreateString(r.EndpointUrl));
        vkArray mode = vkCreateNumericMatrix(1, 1, vkINT8_CLASS, vkREAL);
        *static_cast<OpcUa_SByte*>(vkGetData(mode)) = static_cast<OpcUa_SByte>(r.SecurityMode & 0xFF);
        vkSetFieldByNumber(out, i, 4, mode);
        vkSetFieldByNumber(out, i, 5, vkCreateString(r.SecurityPolicyUri));
        if (r.ServerCertificateLength > 0)
            std::memcpy(vkGetData(out->get_struct_field_by_number(i, 2)), r.ServerCertificate,
                        static_cast<std::size_t>(r.ServerCertificateLength));
    }
    plhs[0] = out;
    if (nlhs >= 2) plhs[1] = UInt32Scalar(status);
}

}  // namespace

extern "C" void zekFunction(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[])
{
    if (nrhs < 1 || !vkIsChar(prhs[0]))
        zekErrMsgIdAndTxt(kArgumentInvalid, "The first input must be the command name as text.");
    char* command = vkArrayToString(prhs[0]);
    bool serverList = std::strcmp(command, "getServerList") == 0;
    bool endpointConfig = std::strcmp(command, "getEndpointConfig") == 0;
    if (!serverList && !endpointConfig)
    {
        // Raising does not return, so nothing of this frame is released
        // after it: the whole message goes into a buffer that lives on (and
        // is reused by the next one), and the command text is freed first.
        static thread_local std::string message;
        message = std::string("Unknown function call: ") + command + ".";
        vkFree(command);
        zekErrMsgIdAndTxt(kArgumentInvalid, "%s", message.c_str());
    }
    vkFree(command);
    if (serverList)
        zekGetServerList(nlhs, plhs, nrhs, prhs);
    else
        zekGetEndpointConfig(nlhs, plhs, nrhs, prhs);
}

// A seam for tests: the bound (ms) of every wait of the commands' channels,
// which tests shorten to see a silent peer given up quickly; 0 restores the
// default (30 s). Tests reach it by looking the symbol up in the loaded
// plug-in; no command, input or environment of a user's session reaches it.
extern "C" void tarnisk_SetTestWaitBound(unsigned int msecBound)
{
    OpcUa_Client_SetWaitBound(msecBound);
}
