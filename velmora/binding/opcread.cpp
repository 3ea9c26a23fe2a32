// "opcread" (file name, name/value options): reads a data-log file back
// into the host with the outputs of getdata.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "data_log.h"
#include "kvwin/files.h"
#include "libzek.h"
#include "qelzek.h"
#include "record_output.h"
#include "zek_funcs.h"
#include "velmora_ids.h"

namespace {

[[noreturn]] void refuse(const char* id, const char* text) { zekErrMsgIdAndTxt(id, "%s", text); }

bool textOf(const vkArray_tag* a, std::string* out) {
  if (!a || !vkIsChar(a)) return false;
  char* s = vkArrayToString(a);
  if (!s) return false;
  out->assign(s);
  vkFree(s);
  return true;
}

// [first last] as two finite doubles.
bool pairOf(const vkArray_tag* a, double* first, double* last) {
  if (!a || !vkIsDouble(a) || vkIsComplex(a) || vkGetNumberOfElements(a) != 2) return false;
  const double* d = vkGetPr(a);
  if (!std::isfinite(d[0]) || !std::isfinite(d[1])) return false;
  *first = d[0];
  *last = d[1];
  return true;
}

void parseReadOptions(datalog::ReadOptions* options, std::string* dataType, int nrhs, const vkArray prhs[]) {
  // Arguments from the third on are name/value pairs; an unpaired last name
  // is ignored, and so is a name that is not known.
  for (int i = 2; i + 1 < nrhs; i += 2) {
    std::string name;
    if (!textOf(prhs[i], &name)) continue;
    const vkArray_tag* value = prhs[i + 1];
    if (_stricmp(name.c_str(), "records") == 0) {
      double first, last;
      if (!pairOf(value, &first, &last))
        refuse(velmora_ids::kOpcReadInvalidRecords, velmora_texts::kRecordsOptionMust);
      // The user counts events from 1. A first event below 1 reads from
      // the first event: a user's 0 must not become the reader's "no event
      // filter" and give back events past the last one asked for.
      options->firstEvent = std::max(first, 1.0) - 1;
      options->lastEvent = last - 1;
    } else if (_stricmp(name.c_str(), "dates") == 0) {
      if (!pairOf(value, &options->startDate, &options->endDate))
        refuse(velmora_ids::kOpcReadInvalidDates, velmora_texts::kDatesOptionMust);
    } else if (_stricmp(name.c_str(), "itemids") == 0) {
      options->itemIds.clear();
      if (value && vkIsCell(value)) {
        const vkSize n = vkGetNumberOfElements(value);
        for (vkSize k = 0; k < n; ++k) {
          std::string id;
          if (!textOf(vkGetCell(value, k), &id))
            refuse(velmora_ids::kOpcReadInvalidItemIds, velmora_texts::kItemidsOptionMust);
          options->itemIds.push_back(std::move(id));
        }
      } else {
        std::string id;
        if (!textOf(value, &id))
          refuse(velmora_ids::kOpcReadInvalidItemIds, velmora_texts::kItemidsOptionMust);
        options->itemIds.push_back(std::move(id));
      }
    } else if (_stricmp(name.c_str(), "datatype") == 0) {
      // A value that is not text leaves the type unset: the default form.
      if (!textOf(value, dataType)) dataType->clear();
    }
  }
  if (dataType->empty()) *dataType = "struct";
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

vkArray CZekFuncs::opcread(int nlhs, int nrhs, const vkArray prhs[]) {
  std::string fileName;
  if (nrhs >= 2) textOf(prhs[1], &fileName);
  datalog::ReadOptions options;
  std::string dataType;
  parseReadOptions(&options, &dataType, nrhs, prhs);

  std::unique_ptr<std::FILE, FileCloser> file(fileName.empty() ? nullptr : _fsopen(fileName.c_str(), "r", _SH_DENYNO));
  if (!file) refuse("ZEK_ID_OPCREAD_OPENFILE", "Failed to open log file for reading");

  // The file is read (its errors and warnings reported) whatever the
  // outputs; the data type is judged only when there are records to form.
  datalog::ReadResult read;
  try {
    read = datalog::read(file.get(), options);
  } catch (const datalog::ReadError& e) {
    file.reset();
    refuse(e.id.c_str(), e.what());
  }
  file.reset();
  for (const auto& w : read.warnings) qelzek::fcns::warn(w.first.c_str(), w.second.c_str());

  rest_.clear();
  // The data type is judged whenever there are records to form, whatever
  // the number of outputs.
  const bool asStruct = _stricmp(dataType.c_str(), "struct") == 0;
  VARTYPE vt = VT_EMPTY;
  vkClassID classId = vkDOUBLE_CLASS;
  if (!read.sets.empty() && !asStruct && _stricmp(dataType.c_str(), "cell") != 0) {
    vt = CConverter::typeNameToVarType(dataType.c_str(), false);
    if (vt == VT_UNKNOWN || vt == VT_EMPTY) refuse(velmora_ids::kGetDataInvalidDataType, velmora_texts::kInvalidDatatype);
    classId = CConverter::typeNameToClassId(dataType.c_str());
  }
  const int outputs = nlhs;
  if (outputs < 1 || outputs > 5) return nullptr;
  std::vector<vkArray> arrays;
  if (!read.sets.empty()) {
    COPCLogging logging(std::move(read.sets));
    if (asStruct) {
      arrays.push_back(logging.toEventStructs(static_cast<std::size_t>(-1)));
    } else {
      try {
        arrays = logging.toMatrices(static_cast<std::size_t>(-1), outputs, vt, classId);
      } catch (const COPCLogging::Error& e) {
        refuse(e.id.c_str(), e.what());
      }
    }
  }
  // Outputs asked for that are not made (nothing selected; a structure
  // form) are empty 0-by-0 doubles.
  while (static_cast<int>(arrays.size()) < outputs) arrays.push_back(vkCreateDoubleMatrix(0, 0, vkREAL));
  second_ = outputs >= 2 ? arrays[1] : nullptr;
  rest_.assign(arrays.begin() + std::min(outputs, 2), arrays.end());
  return arrays[0];
}
