// kvtest: a plug-in for the host's tests. Every call names a command in its
// first input; together the commands use every operation of libzek, libvk
// and libpw, so the loader and the Python module can be tested end to end.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libpw.h"
#include "libvk.h"
#include "libzek.h"

namespace {

// Frees a host copy of a text on every path, also when a host error unwinds.
struct HostText {
  // Copying is deleted, so the text has a single owner that frees it once.
  explicit HostText(const vkArray_tag* a) : text(vkArrayToString(a)) {}
  ~HostText() { vkFree(text); }
  HostText(const HostText&) = delete;
  HostText& operator=(const HostText&) = delete;
  char* text;
};

// Counts guards alive, so a test can see that an error unwound them.
int g_guards_alive = 0;
struct Guard {
  Guard() { ++g_guards_alive; }
  ~Guard() { --g_guards_alive; }
};

int g_exit_runs = 0;
vkArray g_kept = nullptr;  // a persistent array between calls
std::string g_exit_warning;  // identifier of a warning the exit routine issues

// zekAtExit registers this routine on every call; it prints the line the loader tests match,
// issues the pending warning only once since it is cleared, and destroys the array that keep made
// persistent.
void on_exit() {
  ++g_exit_runs;
  zekPrintf("kvtest: exit routine ran\n");
  if (!g_exit_warning.empty()) zekWarnMsgIdAndTxt(g_exit_warning.c_str(), "The exit routine warns.");
  g_exit_warning.clear();
  vkDestroyArray(g_kept);
  g_kept = nullptr;
}

// i counts from 0 and the messages count from 1; the error calls unwind the call, as the guards
// command shows, so the return is reached only with text.
std::string text_arg(int nrhs, const vkArray prhs[], int i) {
  if (i >= nrhs) zekErrMsgIdAndTxt("kvtest:input:missing", "Input %d is missing.", i + 1);
  HostText t(prhs[i]);
  if (t.text == nullptr) zekErrMsgIdAndTxt("kvtest:input:notText", "Input %d must be text.", i + 1);
  return t.text;
}

vkClassID class_by_name(const std::string& name) {
  static const struct {
    const char* name;
    vkClassID cls;
  } table[] = {{"cell", vkCELL_CLASS},     {"struct", vkSTRUCT_CLASS}, {"logical", vkLOGICAL_CLASS},
               {"char", vkCHAR_CLASS},     {"double", vkDOUBLE_CLASS}, {"single", vkSINGLE_CLASS},
               {"int8", vkINT8_CLASS},     {"uint8", vkUINT8_CLASS},   {"int16", vkINT16_CLASS},
               {"uint16", vkUINT16_CLASS}, {"int32", vkINT32_CLASS},   {"uint32", vkUINT32_CLASS},
               {"int64", vkINT64_CLASS},   {"uint64", vkUINT64_CLASS}};
  for (const auto& e : table)
    if (name == e.name) return e.cls;
  zekErrMsgIdAndTxt("kvtest:make:badClass", "Unknown class %s.", name.c_str());
}

// make(class, dims[, complex]): a new zero-filled (empty-celled) array.
vkArray make(int nrhs, const vkArray prhs[]) {
  // The class name comes from input 1; the dimensions come from input 2 as doubles cut to
  // integers, and stay empty without it; input 3 asks for complex data.
  vkClassID cls = class_by_name(text_arg(nrhs, prhs, 1));
  std::vector<vkSize> dims;
  if (nrhs > 2) {
    const double* d = vkGetPr(prhs[2]);
    if (d == nullptr) zekErrMsgIdAndTxt("kvtest:make:badDims", "Dimensions must be doubles.");
    for (vkSize i = 0; i < vkGetNumberOfElements(prhs[2]); ++i) dims.push_back(static_cast<vkSize>(d[i]));
  }
  bool cx = nrhs > 3 && vkIsLogicalScalarTrue(prhs[3]);
  const char* names[] = {"a", "b"};
  // Two dimensions use the Matrix creators and any other count uses the Array ones; char always
  // takes the array form, and a double with other than two dimensions falls through to the numeric
  // creators with its class.
  switch (cls) {
    case vkCELL_CLASS:
      return dims.size() == 2 ? vkCreateCellMatrix(dims[0], dims[1]) : vkCreateCellArray(dims.size(), dims.data());
    case vkSTRUCT_CLASS:
      return dims.size() == 2 ? vkCreateStructMatrix(dims[0], dims[1], 2, names)
                              : vkCreateStructArray(dims.size(), dims.data(), 2, names);
    case vkLOGICAL_CLASS:
      return dims.size() == 2 ? vkCreateLogicalMatrix(dims[0], dims[1]) : vkCreateLogicalArray(dims.size(), dims.data());
    case vkCHAR_CLASS:
      return vkCreateCharArray(dims.size(), dims.data());
    case vkDOUBLE_CLASS:
      if (dims.size() == 2) return vkCreateDoubleMatrix(dims[0], dims[1], cx ? vkCOMPLEX : vkREAL);
      [[fallthrough]];
    default:
      return dims.size() == 2 ? vkCreateNumericMatrix(dims[0], dims[1], cls, cx ? vkCOMPLEX : vkREAL)
                              : vkCreateNumericArray(dims.size(), dims.data(), cls, cx ? vkCOMPLEX : vkREAL);
  }
}

// info(array[, buflen]): what the reading operations say about an array.
vkArray info(int nrhs, const vkArray prhs[]) {
  if (nrhs < 2) zekErrMsgIdAndTxt("kvtest:input:missing", "info needs an array.");
  const vkArray_tag* a = prhs[1];
  const char* fields[] = {"ClassID", "ClassName", "Dims", "NumberOfElements", "ElementSize", "IsComplex",
                          "IsEmpty", "IsNumeric", "Scalar", "GetStringStatus", "GetString", "ArrayToString",
                          "Fields"};
  // The 13 fields are set by number, except Dims, which is set by name; Scalar is set only for
  // numeric, logical and char arrays and otherwise stays unset.
  vkArray s = vkCreateStructMatrix(1, 1, 13, fields);
  vkSetFieldByNumber(s, 0, 0, vkCreateDoubleScalar(vkGetClassID(a)));
  vkSetFieldByNumber(s, 0, 1, vkCreateString(vkGetClassName(a)));
  vkSize nd = vkGetNumberOfDimensions(a);
  vkArray dims = vkCreateDoubleMatrix(1, nd, vkREAL);
  for (vkSize k = 0; k < nd; ++k) vkGetPr(dims)[k] = static_cast<double>(vkGetDimensions(a)[k]);
  vkSetField(s, 0, "Dims", dims);
  vkSetFieldByNumber(s, 0, 3, vkCreateDoubleScalar(static_cast<double>(vkGetNumberOfElements(a))));
  vkSetFieldByNumber(s, 0, 4, vkCreateDoubleScalar(static_cast<double>(vkGetElementSize(a))));
  vkSetFieldByNumber(s, 0, 5, vkCreateLogicalScalar(vkIsComplex(a)));
  vkSetFieldByNumber(s, 0, 6, vkCreateLogicalScalar(vkIsEmpty(a)));
  vkSetFieldByNumber(s, 0, 7, vkCreateLogicalScalar(vkIsNumeric(a)));
  if (vkIsNumeric(a) || vkIsLogical(a) || vkIsChar(a)) vkSetFieldByNumber(s, 0, 8, vkCreateDoubleScalar(vkGetScalar(a)));
  // The buffer is one byte longer than the length passed; with a length of 0 it is never read, and
  // GetString is empty text.
  vkSize buflen = nrhs > 2 ? static_cast<vkSize>(vkGetScalar(prhs[2])) : 256;
  std::unique_ptr<char[]> buf(new char[buflen + 1]);
  int rc = vkGetString(a, buf.get(), buflen);
  vkSetFieldByNumber(s, 0, 9, vkCreateDoubleScalar(rc));
  vkSetFieldByNumber(s, 0, 10, vkCreateString(buflen ? buf.get() : ""));
  // ArrayToString is set only when the host could copy the array as text.
  HostText t(a);
  if (t.text != nullptr) vkSetFieldByNumber(s, 0, 11, vkCreateString(t.text));
  int nf = vkGetNumberOfFields(a);
  vkArray names = vkCreateCellMatrix(1, static_cast<vkSize>(nf));
  // Each field name must map back to its number, which checks the two lookups against each other.
  for (int f = 0; f < nf; ++f) {
    const char* name = vkGetFieldNameByNumber(a, f);
    if (vkGetFieldNumber(a, name) != f) zekErrMsgIdAndTxt("kvtest:info:fields", "Field numbers disagree.");
    vkSetCell(names, static_cast<vkIndex>(f), vkCreateString(name));
  }
  vkSetFieldByNumber(s, 0, 12, names);
  return s;
}

// servers(n): an n-by-1 structure array built as a discovery command builds
// its answer (text from UTF-8, bytes written through the field accessor).
vkArray servers(int nrhs, const vkArray prhs[]) {
  // n comes from input 1 and defaults to 0; the array is n-by-1, or 0-by-0 when n is 0.
  vkSize n = nrhs > 1 ? static_cast<vkSize>(vkGetScalar(prhs[1])) : 0;
  const char* fields[] = {"ApplicationName", "UserAuthTypes", "ServerCertificate"};
  vkSize dims[2] = {n, n ? 1u : 0u};
  vkArray s = vkCreateStructArray(2, dims, 3, fields);
  for (vkSize i = 0; i < n; ++i) {
    std::string name = "Server \xC3\xA9" + std::to_string(i);
    vkSetFieldByNumber(s, i, 0, vkCreateString(name.c_str()));
    // UserAuthTypes is a uint8 scalar holding i cut to 8 bits.
    vkArray auth = vkCreateNumericMatrix(1, 1, vkUINT8_CLASS, vkREAL);
    *static_cast<uint8_t*>(vkGetData(auth)) = static_cast<uint8_t>(i);
    vkSetFieldByNumber(s, i, 1, auth);
    // The certificate is made 1-by-i, then its data is replaced through the field as stored in the
    // structure with a vkCalloc block of bytes 0xA0+k: for i = 2 that is A0 A1.
    vkSetFieldByNumber(s, i, 2, vkCreateNumericMatrix(1, i, vkUINT8_CLASS, vkREAL));
    auto* bytes = static_cast<uint8_t*>(vkCalloc(i, 1));
    for (vkSize k = 0; k < i; ++k) bytes[k] = static_cast<uint8_t>(0xA0 + k);
    vkSetData(s->get_struct_field_by_number(i, 2), bytes);
  }
  return s;
}

}  // namespace

// The exit routine is registered on every call; the command must be text that fits 32 bytes with
// its NUL, or vkGetString gives nonzero and the call fails.
extern "C" void zekFunction(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  if (zekAtExit(on_exit) != 0) zekErrMsgIdAndTxt("kvtest:atexit:failed", "zekAtExit failed.");
  char command[32];
  if (nrhs < 1 || vkGetString(prhs[0], command, sizeof command) != 0)
    zekErrMsgIdAndTxt("kvtest:command:invalid", "The first input must name a command of at most 31 bytes.");
  std::string cmd = command;

  // Copies inputs 2 onward to the outputs; with nlhs 0 it still fills plhs[0], and outputs without
  // a matching input stay unset.
  if (cmd == "echo") {  // outputs: copies of inputs 2...
    for (int i = 0; i < nlhs || (i == 0 && nlhs == 0); ++i)
      if (i + 1 < nrhs) plhs[i] = vkDuplicateArray(prhs[i + 1]);
  } else if (cmd == "make") {
    plhs[0] = make(nrhs, prhs);
  } else if (cmd == "info") {
    plhs[0] = info(nrhs, prhs);
  } else if (cmd == "servers") {
    plhs[0] = servers(nrhs, prhs);
  } else if (cmd == "cells") {  // a 1-by-2 cell: {text, {number}}
    vkArray c = vkCreateCellMatrix(1, 2);
    vkArray inner = vkCreateCellArray(2, std::vector<vkSize>{1, 1}.data());
    vkSetCell(inner, 0, vkCreateDoubleScalar(7));
    vkSetCell(c, 0, vkCreateString("first"));
    vkSetCell(c, 1, inner);
    // Fails unless vkGetCell gives back the very pointer that was stored.
    if (vkGetCell(c, 1) != inner) zekErrMsgIdAndTxt("kvtest:cells:lost", "The cell lost its element.");
    plhs[0] = c;
  } else if (cmd == "subscript") {  // (array, subs row of 0-based doubles)
    std::vector<vkIndex> subs;
    for (vkSize i = 0; i < vkGetNumberOfElements(prhs[2]); ++i) subs.push_back(static_cast<vkIndex>(vkGetPr(prhs[2])[i]));
    plhs[0] = vkCreateDoubleScalar(static_cast<double>(vkCalcSingleSubscript(prhs[1], subs.size(), subs.data())));
  } else if (cmd == "error") {  // (identifier, message): raised with a guard alive
    // The guard is alive and plhs[0] is already set when the error is raised, so the host must
    // both run the destructor and free the assigned output.
    Guard guard;
    std::string id = text_arg(nrhs, prhs, 1), msg = text_arg(nrhs, prhs, 2);
    plhs[0] = vkCreateDoubleScalar(1);
    zekErrMsgIdAndTxt(id.c_str(), "%s", msg.c_str());
  } else if (cmd == "guards") {
    plhs[0] = vkCreateDoubleScalar(g_guards_alive);
  } else if (cmd == "throw") {
    throw std::runtime_error("kvtest threw");
  } else if (cmd == "warn") {
    std::string id = text_arg(nrhs, prhs, 1), msg = text_arg(nrhs, prhs, 2);
    zekWarnMsgIdAndTxt(id.c_str(), "%s", msg.c_str());
  } else if (cmd == "warnatexit") {  // (identifier): the exit routine issues that warning
    g_exit_warning = text_arg(nrhs, prhs, 1);
  } else if (cmd == "print") {
    std::string text = text_arg(nrhs, prhs, 1);
    // The output is whatever zekPrintf returned for that text.
    plhs[0] = vkCreateDoubleScalar(zekPrintf("%s", text.c_str()));
  } else if (cmd == "lock") {
    // Locks only when not already locked; unlock is called whether or not the plug-in is locked.
    if (!zekIsLocked()) zekLock();
  } else if (cmd == "unlock") {
    zekUnlock();
  } else if (cmd == "islocked") {
    plhs[0] = vkCreateLogicalScalar(zekIsLocked());
  } else if (cmd == "exitruns") {
    plhs[0] = vkCreateDoubleScalar(g_exit_runs);
  } else if (cmd == "getpref") {  // (group, name[, default])
    vkArray out[1] = {nullptr};
    // Every input after the command is passed to the host's getpref, and a nonzero result fails
    // the call.
    std::vector<vkArray> in(prhs + 1, prhs + nrhs);
    if (zekCallKorvane(1, out, static_cast<int>(in.size()), in.data(), "getpref") != 0)
      zekErrMsgIdAndTxt("kvtest:getpref:failed", "getpref failed.");
    plhs[0] = out[0];
  } else if (cmd == "keep") {  // keeps a copy of input 2 past the call
    // The previous copy is destroyed before a new one is made persistent; drop or the exit routine
    // frees the last.
    vkDestroyArray(g_kept);
    g_kept = vkDuplicateArray(prhs[1]);
    zekMakeArrayPersistent(g_kept);
  } else if (cmd == "kept") {
    if (g_kept != nullptr) plhs[0] = vkDuplicateArray(g_kept);
  } else if (cmd == "drop") {
    vkDestroyArray(g_kept);
    g_kept = nullptr;
  } else if (cmd == "litter") {  // temporaries of every kind, none returned
    // None of these arrays is returned; the cell goes into the structure, the structure and its
    // copy stay unreferenced, and only the last scalar is destroyed here.
    vkCreateDoubleMatrix(100, 100, vkCOMPLEX);
    vkCreateString("temporary");
    vkArray c = vkCreateCellMatrix(2, 2);
    vkSetCell(c, 3, vkCreateLogicalScalar(true));
    const char* f[] = {"x"};
    vkArray s = vkCreateStructMatrix(1, 1, 1, f);
    vkSetField(s, 0, "x", c);
    vkAddField(s, "y");
    vkDuplicateArray(s);
    vkDestroyArray(vkCreateDoubleScalar(1));
  } else if (cmd == "interrupt") {  // honours a pending interrupt request
    if (pwInterruptState::IsInterruptPending()) {
      // The pending flag is cleared before the error, so the next call does not see the same
      // request.
      pwInterruptState::SetInterruptPending(false);
      zekErrMsgIdAndTxt("kvtest:interrupt:ctrlc", "Interrupted.");
    }
    plhs[0] = vkCreateLogicalScalar(false);
  } else if (cmd == "wait") {  // (marker file, seconds): creates the file, then waits for Ctrl-C
    // The marker file tells another process that the call is waiting; it then polls every
    // millisecond until an interrupt arrives or the deadline passes, 10 seconds by default.
    std::string marker = text_arg(nrhs, prhs, 1);
    double seconds = nrhs > 2 ? vkGetScalar(prhs[2]) : 10.0;
    if (std::FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pwInterruptState::IsInterruptPending()) {
      if (std::chrono::steady_clock::now() > deadline) zekErrMsgIdAndTxt("kvtest:wait:timeout", "No interrupt came.");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a host wait polls the state
    }
    pwInterruptState::SetInterruptPending(false);
    zekErrMsgIdAndTxt("kvtest:wait:ctrlc", "Interrupted by the user.");
  } else {
    zekErrMsgIdAndTxt("kvtest:command:unknown", "Unknown command %s.", cmd.c_str());
  }
}
