// The classes "dagroup" and "daitem": schemas, properties, get and set
// functions, and methods.
#include "group_schema.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "client_schema.h"
#include "converter.h"
#include "libzek.h"
#include "qelzek.h"
#include "velmora_ids.h"

namespace {

using qelobjsys::PropDefinition;

// Compares the class's full name case-insensitively and yields false for a null class, so callers
// can pass an unchecked parent, child or object class.
bool sameClass(RYClass* c, const char* name) { return c && _stricmp(c->getFullName(), name) == 0; }

// Reports the error through zekErrMsgIdAndTxt with the text passed as a "%s" argument, so a
// percent sign in the message is printed as it is and not read as a format directive.
[[noreturn]] void refuse(const std::string& id, const char* text) { zekErrMsgIdAndTxt(id.c_str(), "%s", text); }

// Builds a heap-allocated signature from the argument type names, then the return type names, each
// in the order given; the caller passes it on to addMethodSignature.
RYMethodSignature* signature(std::initializer_list<const char*> args, std::initializer_list<const char*> returns = {}) {
  auto* s = new RYMethodSignature;
  for (const char* a : args) s->addArgument(a);
  for (const char* r : returns) s->addReturnType(r);
  return s;
}

// A method with one body: (nin, inputs) -> the output array or null.
class Method : public RYMethodInfo {
 public:
  using Body = std::function<vkArray(int nin, void** in)>;
  // Every signature added here runs the same body, so the body must work out from nin which
  // overload the host chose.
  Method(const char* name, std::vector<RYMethodSignature*> signatures, Body body) : body_(std::move(body)) {
    setName(name, true);
    for (auto* s : signatures) addMethodSignature(s);
  }
  // The chosen signature is ignored; the body's array, or null for no output, goes to
  // setMethodOutput, which fills nout and outputs.
  void invokeMethod(RYMethodSignature*, int& nout, vkArray* outputs, int nin, void** inputs) override {
    setMethodOutput(body_(nin, inputs), nout, outputs);
  }

 private:
  Body body_;
};

// A write method: (handles, values) with the values as a "Korvane array", a
// "string" or a "string vector". The text forms reach the value packing as
// host arrays: a char row, and a cell row of char rows.
class WriteMethod : public RYMethodInfo {
 public:
  using Body = std::function<vkArray(void* handles, const vkArray_tag* values)>;
  // Adds three overloads that differ only in the second argument's type; the "string" and "string
  // vector" signatures are kept so invokeMethod can tell them apart by pointer.
  WriteMethod(const char* name, bool hasResult, Body body) : body_(std::move(body)) {
    setName(name, true);
    auto make = [hasResult](const char* values) {
      RYMethodSignature* s = signature({"handle vector", values});
      if (hasResult) s->addReturnType("Korvane array");
      return s;
    };
    addMethodSignature(make("Korvane array"));
    addMethodSignature(text_ = make("string"));
    addMethodSignature(texts_ = make("string vector"));
  }
  // The host passes the signature it matched, so comparing it with text_ and texts_ picks how
  // in[1] is read; any other signature leaves in[1] as the array it already is.
  void invokeMethod(RYMethodSignature* chosen, int& nout, vkArray* outputs, int, void** in) override {
    // Holds the array built from text input so it is destroyed when invokeMethod returns, after
    // the body has used it; for array input it stays null and nothing is destroyed.
    struct Owned {
      vkArray a = nullptr;
      ~Owned() {
        if (a) vkDestroyArray(a);
      }
    } owned;
    const vkArray_tag* values = static_cast<const vkArray_tag*>(in[1]);
    if (chosen == text_) {
      values = owned.a = vkCreateString(static_cast<const char*>(in[1]));
    } else if (chosen == texts_) {
      const auto* texts = static_cast<const RYStringVector*>(in[1]);
      // Builds a 1-by-n cell row; for a vector {"a","bc"} it is a 1x2 cell holding the char rows
      // "a" and "bc".
      owned.a = vkCreateCellMatrix(1, texts->size());
      for (std::size_t i = 0; i < texts->size(); ++i) vkSetCell(owned.a, i, vkCreateString((*texts)[i].c_str()));
      values = owned.a;
    }
    setMethodOutput(body_(in[0], values), nout, outputs);
  }

 private:
  Body body_;
  // Not owned: the same pointers were handed to addMethodSignature in the constructor and are only
  // compared here.
  RYMethodSignature* text_ = nullptr;
  RYMethodSignature* texts_ = nullptr;
};

// "rygetdata" (handle, count, type): up to five outputs.
class DataMethod : public RYMethodInfo {
 public:
  DataMethod() {
    setName("rygetdata", true);
    // The type defaults to "struct".
    for (int args : {2, 3}) {
      auto* s = new RYMethodSignature;
      for (const char* a : {"handle", "double", "string"})
        if (args-- > 0) s->addArgument(a);
      // Five array outputs are declared; invokeMethod hands back no more than the caller asked
      // for.
      for (int k = 0; k < 5; ++k) s->addReturnType("Korvane array");
      addMethodSignature(s);
    }
  }
  void invokeMethod(RYMethodSignature*, int& nout, vkArray* outputs, int nin, void** inputs) override;
};

// Passes the array through unchanged, so its ownership goes straight to the method output.
vkArray toArrayValue(vkArray a) {
  return a;  // readability: the body's result is the output
}

// ---- Common method checks ----------------------------------------------------

std::string opId(const char* op, const char* reason) { return std::string("opc:") + op + ":" + reason; }

// Refuses with the id "opc:<op>:disconnected", so each operation reports its own id with the same
// text.
void requireConnected(CGroup* g, const char* op) {
  if (!g->isConnected()) refuse(opId(op, "disconnected"), "Object is disconnected.");
}

// Operations that answer through the data callback cannot work on a group whose callback failed to
// register, so they are refused before any request is sent.
void requireCallback(CGroup* g, const char* op) {
  if (!g->dataCallbackAvailable())
    refuse(opId(op, "nodatacallback"),
           "Operation not supported on this group. OPC Data Callback could not be registered on group creation.");
}

// Returns a copy of the group's item list; an empty group is refused, so the callers never pack or
// send a request for zero items.
std::vector<CItem*> requireItems(CGroup* g, const char* op) {
  std::vector<CItem*> items = g->items();
  if (items.empty()) refuse(opId(op, "emptygroup"), "Group contains no items.");
  return items;
}

// Null, invalid and non-"dagroup" handles all give a null CGroup from groupOf and end in the same
// invalid-group error.
CGroup* groupArg(void* in) {
  CGroup* g = COPCGroupSchema::groupOf(static_cast<RYInterface*>(in));
  if (!g) refuse(velmora_ids::kFunctionInvalidGroup, velmora_texts::kInvalidGroupObject);
  return g;
}

// The first group of a handle vector.
CGroup* firstGroup(void* in) {
  // Only the front handle is checked and used; any later handles in the vector are ignored.
  const auto* v = static_cast<const RYHandleVector*>(in);
  if (!v || v->empty()) refuse(velmora_ids::kFunctionInvalidGroup, velmora_texts::kInvalidGroupObject);
  return groupArg(v->front());
}

// The items of a handle vector; all must belong to one group.
std::vector<CItem*> itemsArg(void* in, const char* op, CGroup** group) {
  // A null or empty vector is refused first, so items.front() below is never reached on an empty
  // list.
  const auto* v = static_cast<const RYHandleVector*>(in);
  std::vector<CItem*> items;
  if (!v || v->empty()) refuse(opId(op, "invalidarg"), "Invalid item object argument.");
  for (RYInterface* o : *v) {
    CItem* item = COPCItemSchema::itemOf(o);
    if (!item || !item->group()) refuse(opId(op, "invalidarg"), "Invalid item object argument.");
    // The first item's group is the reference: for items of groups A, A, B the third one is
    // refused.
    if (!items.empty() && item->group() != items.front()->group())
      refuse(opId(op, "invalidarg"), "All items must belong to the same group.");
    items.push_back(item);
  }
  *group = items.front()->group();
  return items;
}

// "CACHE" (or no source) reads the cache, "DEVICE" the device; any other
// text: false (nothing is done).
bool sourceArg(int nin, void** in, bool* fromCache) {
  // With only the handle given, the source is the cache.
  if (nin < 2) {
    *fromCache = true;
    return true;
  }
  const char* s = static_cast<const char*>(in[1]);
  // A null source string fails both tests and gives false, the same as unknown text.
  if (s && _stricmp(s, "cache") == 0) *fromCache = true;
  else if (s && _stricmp(s, "device") == 0) *fromCache = false;
  else return false;
  return true;
}

// Transaction ids: a double array of whole numbers 0 .. 2^32-1.
std::vector<DWORD> transactionIds(const vkArray_tag* a) {
  // Complex and non-double arrays are refused before any element is read through vkGetPr.
  if (!a || !vkIsDouble(a) || vkIsComplex(a)) refuse(velmora_ids::kCancelAsyncInvalidArg, velmora_texts::kWrongArgumentType);
  std::vector<DWORD> ids;
  const double* d = vkGetPr(a);
  // An empty array gives an empty list, which the "rycancelasync" body treats as having nothing to
  // cancel.
  const vkSize n = vkGetNumberOfElements(a);
  for (vkSize i = 0; i < n; ++i) {
    // A fraction is refused: cut off, it would name another transaction.
    if (!std::isfinite(d[i]) || d[i] < 0 || d[i] >= 4294967296.0 || d[i] != std::floor(d[i]))
      refuse(velmora_ids::kCancelAsyncInvalidArg, velmora_texts::kTransactionIdsMust);
    // Only whole numbers from 0 to 4294967295 reach this cast: 7.0 becomes 7, while 7.5, -1 and
    // 4294967296 are refused above.
    ids.push_back(static_cast<DWORD>(d[i]));
  }
  return ids;
}

// A DWORD always fits exactly in a double, so the id reaches the host unchanged.
vkArray idScalar(DWORD id) { return vkCreateDoubleScalar(static_cast<double>(id)); }

// ---- Get and set functions -----------------------------------------------------

const RYDataType* arrayType() { return RYTypeRepository::getType("Korvane array", true); }

// Takes ownership of a: the value is made first and the array is then destroyed, so the engine's
// freshly built array is freed after every read.
RYValue arrayValue(vkArray a) {
  RYValue v = arrayType()->toValue(a);
  if (a) vkDestroyArray(a);
  return v;
}

class CLogFileNameGetFcn : public qelobjsys::IGetFcn {
 public:
  // A handle that is no longer a group reads as an empty name rather than raising an error.
  RYValue get(RYInterface* o) override {
    CGroup* g = COPCGroupSchema::groupOf(o);
    return RYValue(g ? g->logFileName() : std::string());
  }
};

class CLogFileNameSetFcn : public qelobjsys::ISetFcn {
 public:
  // The property name argument is not needed, since this function is only installed on
  // "LogFileName".
  void set(RYInterface* o, const char*, const RYValue& v) override {
    if (CGroup* g = COPCGroupSchema::groupOf(o)) g->setLogFileName(v.asString());
  }
};

// "Logging", "RecordsAvailable" and "RecordsAcquired" come from the engine,
// which the server thread changes while the host reads.
class LoggingGetFcn : public qelobjsys::IGetFcn {
 public:
  // The value comes from the engine's isLogging, not from the stored enum, so a read shows the
  // current state and a missing group reads as "off".
  RYValue get(RYInterface* o) override {
    CGroup* g = COPCGroupSchema::groupOf(o);
    return RYValue(std::string(g && g->isLogging() ? "on" : "off"));
  }
};

class RecordsGetFcn : public qelobjsys::IGetFcn {
 public:
  // One class serves two properties: true reads recordsAcquired, false reads recordsAvailable.
  explicit RecordsGetFcn(bool acquired) : acquired_(acquired) {}
  RYValue get(RYInterface* o) override {
    CGroup* g = COPCGroupSchema::groupOf(o);
    // A missing group reads as 0.0 for either count.
    return RYValue(!g ? 0.0 : acquired_ ? g->recordsAcquired() : g->recordsAvailable());
  }

 private:
  bool acquired_;
};

class QualityGetFcn : public qelobjsys::IGetFcn {
 public:
  RYValue get(RYInterface* o) override {
    // A missing item reads as an empty quality text.
    CItem* i = COPCItemSchema::itemOf(o);
    return RYValue(i ? i->qualityText() : std::string());
  }
};

class QualitySetFcn : public qelobjsys::ISetFcn {
 public:
  void set(RYInterface* o, const char*, const RYValue& v) override {
    if (CItem* i = COPCItemSchema::itemOf(o)) i->setQualityText(v.asString());
  }
};

class QualityIDGetFcn : public qelobjsys::IGetFcn {
 public:
  RYValue get(RYInterface* o) override {
    CItem* i = COPCItemSchema::itemOf(o);
    // Without an item the id reads as 0.
    return RYValue(static_cast<int>(i ? i->quality() : 0));
  }
};

class QualityIDSetFcn : public qelobjsys::ISetFcn {
 public:
  void set(RYInterface* o, const char*, const RYValue& v) override {
    // Keeps only the low 16 bits: 70000 & 0xFFFF gives 4464, which fits in a WORD.
    if (CItem* i = COPCItemSchema::itemOf(o)) i->setQuality(static_cast<WORD>(v.asInt() & 0xFFFF));
  }
};

class CItemValueGetFcn : public qelobjsys::IGetFcn {
 public:
  RYValue get(RYInterface* o) override {
    CItem* i = COPCItemSchema::itemOf(o);
    // Without an item a null array is passed, and arrayValue skips the destroy for it.
    return arrayValue(i ? i->valueArray() : nullptr);
  }
};

class CItemValueSetFcn : public qelobjsys::ISetFcn {
 public:
  void set(RYInterface* o, const char*, const RYValue& v) override {
    CItem* i = COPCItemSchema::itemOf(o);
    if (!i) return;
    VARIANT value;
    VariantInit(&value);
    // The host value is turned into a temporary array, converted to a VARIANT, and the temporary
    // is destroyed before any error is raised.
    vkArray a = v.toArray();
    // A true result marks a failed conversion, which raises a data type mismatch before setValue
    // is reached.
    const bool failed = CConverter::arrayToVariant(&value, VT_EMPTY, a);
    vkDestroyArray(a);
    if (failed) CKvConversions::raise(velmora_ids::kFunctionDataTypeMismatch, velmora_texts::kDatatypeMismatch);
    i->setValue(value);
    // Frees whatever the conversion placed in the VARIANT once the item has taken its value.
    VariantClear(&value);
  }
};

class CTimestampGetFcn : public qelobjsys::IGetFcn {
 public:
  RYValue get(RYInterface* o) override {
    CItem* i = COPCItemSchema::itemOf(o);
    // Builds the timestamp array on each read; arrayValue frees it after conversion.
    return arrayValue(i ? i->timeStampArray() : nullptr);
  }
};

// Adds a property with its read-only mode (a registered name) and category.
struct Adder {
  qelobjsys::PropertyFactory& f;
  // A category given by name is looked up in PropInfoManager, and a null name gives category 0.
  void operator()(PropDefinition* p, const char* readOnly, const char* category) const {
    f.setPropReadOnly(p, readOnly);
    auto* pim = qelobjsys::PropInfoManager::getInstance();
    f.setPropCategory(p, category ? pim->getCategoryID(category) : 0);
    f.addProperty(p, false);
  }
  // A literal 0 or 1 matches this int overload exactly, ahead of the null-pointer conversion to
  // const char*, so it is used as the category id itself.
  void operator()(PropDefinition* p, const char* readOnly, int category) const {
    f.setPropReadOnly(p, readOnly);
    f.setPropCategory(p, category);
    f.addProperty(p, false);
  }
};

PropDefinition* onOff(qelobjsys::PropertyFactory& f, const char* name) {
  // Both values are registered, with "on" as 1 and the default and "off" as 0.
  PropDefinition* p = f.createEnumProperty(name, "on", 1);
  f.addEnumValue(p, "off", 0);
  return p;
}

// The read-only rules of an item: "whileConnected" on its client's
// "Status", "whileLogging" on its group's "Logging".
void configureItemReadOnly(CItem* item, CGroup* group) {
  qelobjsys::PropertyContainer* c = item->getPropertyContainer();
  // An item whose group has no client gets no "whileConnected" rule, so properties marked that way
  // are not locked by connection state.
  if (group->client()) c->configureReadOnlyCheckFcn(group->client()->getPropertyContainer(), "whileConnected", "Status", "connected");
  // The item's "whileLogging" properties look at the group's container, so starting logging on the
  // group locks them on every item.
  c->configureReadOnlyCheckFcn(group->getPropertyContainer(), "whileLogging", "Logging", "on");
}

void DataMethod::invokeMethod(RYMethodSignature*, int& nout, vkArray* outputs, int nin, void** in) {
  // With no inputs, groupArg gets null and raises the invalid-group error.
  CGroup* g = groupArg(nin > 0 ? in[0] : nullptr);
  if (nin < 2) refuse(velmora_ids::kGetDataInvalidArg, velmora_texts::kInvalidNumberInput);
  // The count is read as the double that the signature declares.
  const double count = *static_cast<const double*>(in[1]);
  // Without a third argument the type is "struct"; a null text becomes "", which then counts as a
  // type other than "cell" or "struct".
  const char* typeText = nin >= 3 ? static_cast<const char*>(in[2]) : "struct";
  const std::string type = typeText ? typeText : "";
  // Only "cell" and "struct" can hold text, so any other type is refused when any item of the
  // group has the data type "char".
  if (_stricmp(type.c_str(), "cell") != 0 && _stricmp(type.c_str(), "struct") != 0)
    for (CItem* item : g->items())
      if (_stricmp(item->dataTypeName().c_str(), "char") == 0)
        refuse(velmora_ids::kGetDataInvalidDataType, velmora_texts::kStringDatatypeEncountered);
  const int wanted = nout;
  // The engine is asked for between one and five arrays: nout 0 asks for 1, 3 asks for 3, and 8
  // asks for 5.
  std::vector<vkArray> arrays = g->getData(wanted < 1 ? 1 : std::min(wanted, 5), count, type);
  const int asked = wanted < 1 ? 1 : wanted;
  // nout is rebuilt from what is actually handed out, so it equals the index of the last array
  // given plus one.
  nout = 0;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    if (asked <= 5 && static_cast<int>(k) < asked) {
      outputs[k] = arrays[k];
      nout = static_cast<int>(k) + 1;
    } else {
      // Arrays not handed to the host are destroyed here, since nothing else holds them.
      vkDestroyArray(arrays[k]);
    }
  }
}

}  // namespace

// ===========================================================================
// "dagroup"

COPCGroupSchema::COPCGroupSchema() {
  // Two constructor forms: one with no arguments, and one taking the group "Name" and returning an
  // array.
  setName("dagroup", true);
  addConstructorSignature(new RYMethodSignature);
  auto* s = new RYMethodSignature;
  s->addArgument("string", "Name");
  s->addReturnType("Korvane array");
  addConstructorSignature(s);
}

// A group can only sit below an "opcda" object and can only hold "daitem" objects.
bool COPCGroupSchema::acceptsParent(RYClass* parent) { return sameClass(parent, "opcda"); }
bool COPCGroupSchema::acceptsChild(RYClass* child) { return sameClass(child, "daitem"); }

CGroup* COPCGroupSchema::groupOf(RYInterface* object) {
  if (!object || !object->isValid() || !sameClass(object->getClass(), "dagroup")) return nullptr;
  void* o = object->getObject();
  // The handle stores an IGroup*, so the pointer is cast back to IGroup* before going down to
  // CGroup; casting the void* straight to CGroup* would skip the base-class adjustment.
  return o ? static_cast<CGroup*>(static_cast<IGroup*>(o)) : nullptr;
}

RYInterface* COPCGroupSchema::createObject(RYInterface*, int, const vkArray_tag* const*) {
  // Uses nothrow new so a failed allocation reaches the creation error instead of a bad_alloc.
  auto* group = new (std::nothrow) CGroup;
  if (!group) refuse(velmora_ids::kFunctionGroupCreation, velmora_texts::kErrorCreatingGroup);
  auto* object = new RYInterface(static_cast<IGroup*>(group), this, nullptr, 1);
  auto* container = new qelobjsys::PropertyContainer(object);
  group->setPropertyContainer(container);
  // The group's own read-only rules look at its own container: "whileLogging" while "Logging" is
  // "on", and "whilePublic" while "GroupType" is "public".
  container->configureReadOnlyCheckFcn(container, "whileLogging", "Logging", "on");
  container->configureReadOnlyCheckFcn(container, "whilePublic", "GroupType", "public");
  return object;
}

void COPCGroupSchema::destroyObject(RYInterface* object) {
  void* o = object ? object->getObject() : nullptr;
  // Deletes through the same IGroup-to-CGroup casts that createObject used, so the full CGroup is
  // destroyed.
  if (o) delete static_cast<CGroup*>(static_cast<IGroup*>(o));
}

RYInterface* COPCGroupSchema::createGroup(RYInterface* clientObject, COpcda* client, const std::string* name) {
  // Calling through RYClass reaches the base class's four-argument createObject, which the
  // three-argument override declared in this class would otherwise hide.
  RYClass* cls = this;
  RYInterface* object = cls->createObject(RYDatabaseClient::getInternalClient(), clientObject, 0, nullptr);
  if (!object) refuse(velmora_ids::kFunctionGroupCreation, velmora_texts::kErrorCreatingGroup);
  // Places the new handle below the client object in the object tree.
  object->addBelow(clientObject);
  CGroup* group = groupOf(object);
  // Attached before it enters the map, where the callback sink finds it.
  group->attach(name, client, object);
  // registerGroup comes after attach, as the comment above requires.
  client->registerGroup(group);
  return object;
}

void COPCGroupSchema::registerProperties() {
  auto* pim = qelobjsys::PropInfoManager::getInstance();
  // Hides the "DeviceSpecific" field for "dagroup".
  pim->hideField("opc", "dagroup", "DeviceSpecific");
  // These type values let "Parent" and "Item" accept only "opcda" and "daitem" handles.
  const int clientType = pim->addTypeValue("opcda");
  const int itemType = pim->addTypeValue("daitem");
  qelobjsys::TPropertyFactory<IGroup> f(this, "");
  Adder add{f};
  // Each read-only mode is one of the registered names: "always", "never", or a rule such as
  // "whileLogging" set up in createObject.
  add(f.createVkArrayProperty("Parent", nullptr, clientType), "always", 0);
  add(f.createVkArrayProperty("Item", nullptr, itemType), "always", 0);
  add(onOff(f, "Active"), "whileLogging", "logging");
  add(f.createDoubleProperty("DeadbandPercent", 0, 100, 0), "never", 0);
  add(f.createStringProperty("Name", "OPC Group"), "never", 0);
  PropDefinition* type = f.createEnumProperty("GroupType", "private", 0);
  f.addEnumValue(type, "public", 1);
  add(type, "always", 0);
  add(onOff(f, "Subscription"), "whileLogging", "logging");
  add(f.createStringProperty("Tag", ""), "never", 0);
  add(f.createDoubleProperty("TimeBias", -1440, 1440, 0), "never", 0);
  add(f.createStringProperty("Type", "dagroup"), "always", 0);
  // UpdateRate ranges from 0 to 2840207.36, with a default of 0.5.
  add(f.createDoubleProperty("UpdateRate", 0, 2840207.36, 0.5), "whileLogging", 0);
  add(f.createVkArrayProperty("UserData"), "never", 0);
  // The "opccallback" argument is passed to createCallbackProperty for three of the callback
  // properties, and DataChangeFcn gets "" instead.
  add(f.createCallbackProperty("CancelAsyncFcn", "opccallback"), "never", 1);
  add(f.createCallbackProperty("DataChangeFcn", ""), "never", 1);
  add(f.createCallbackProperty("WriteAsyncFcn", "opccallback"), "never", 1);
  add(f.createCallbackProperty("ReadAsyncFcn", "opccallback"), "never", 1);
  // The logging properties.
  PropDefinition* logging = f.createEnumProperty("Logging", "off", 0);
  f.addEnumValue(logging, "on", 1);
  // Only a custom get is installed, and the mode is "always", so "Logging" changes only through
  // start and stop.
  f.setCustomGetFcn(logging, new LoggingGetFcn);
  add(logging, "always", "logging");
  PropDefinition* mode = f.createEnumProperty("LoggingMode", "memory", 0);
  f.addEnumValue(mode, "disk", 1);
  f.addEnumValue(mode, "disk&memory", 2);
  add(mode, "whileLogging", "logging");
  PropDefinition* file = f.createStringProperty("LogFileName", "");
  // Both reads and writes go to the engine's log file name, so the property and the engine never
  // keep separate copies.
  f.setCustomSetFcn(file, new CLogFileNameSetFcn);
  f.setCustomGetFcn(file, new CLogFileNameGetFcn);
  add(file, "whileLogging", "logging");
  PropDefinition* available = f.createZeroPosIntProperty("RecordsAvailable", 0);
  f.setCustomGetFcn(available, new RecordsGetFcn(false));
  add(available, "always", "logging");
  PropDefinition* acquired = f.createZeroPosIntProperty("RecordsAcquired", 0);
  f.setCustomGetFcn(acquired, new RecordsGetFcn(true));
  add(acquired, "always", "logging");
  // RecordsToAcquire defaults to 120 records.
  add(f.createZeroInfPosIntProperty("RecordsToAcquire", 120), "whileLogging", "logging");
  add(f.createCallbackProperty("RecordsAcquiredFcn", ""), "never", 1);
  add(f.createZeroPosIntProperty("RecordsAcquiredFcnCount", 20), "whileLogging", 1);
  add(f.createCallbackProperty("StartFcn", ""), "never", 1);
  add(f.createCallbackProperty("StopFcn", ""), "never", 1);
  // The default "index" has the value 2; "append" is 0 and "overwrite" is 1.
  PropDefinition* disk = f.createEnumProperty("LogToDiskMode", "index", 2);
  f.addEnumValue(disk, "append", 0);
  f.addEnumValue(disk, "overwrite", 1);
  add(disk, "whileLogging", "logging");
}

void COPCGroupSchema::registerMethods() {
  using V = std::vector<RYMethodSignature*>;
  // In the order the class lists its methods.
  addMethod(new Method("rycopygroup", V{signature({"handle", "string"})}, [](int, void** in) -> vkArray {
    groupArg(in[0]);
    return nullptr;
  }));
  addMethod(new Method("rygetstatus", V{signature({"handle"}, {"Korvane array"})}, [](int, void** in) -> vkArray {
    groupArg(in[0]);
    return vkCreateDoubleMatrix(0, 0, vkREAL);
  }));
  addMethod(new Method("rycancelasync",
                       V{signature({"handle vector"}), signature({"handle vector", "Korvane array"})},
                       [](int nin, void** in) -> vkArray {
                         // Only the front handle's group is used, and the transaction ids are
                         // checked only after the connection check.
                         CGroup* g = firstGroup(in[0]);
                         requireConnected(g, "cancelasync");
                         std::vector<DWORD> ids;
                         if (nin > 1) {
                           ids = transactionIds(static_cast<const vkArray_tag*>(in[1]));
                           // Ids given, none pending: nothing to cancel.
                           if (ids.empty()) return nullptr;
                         }
                         // Without the second argument an empty list reaches cancelAsync; given
                         // ids that are all valid go through as they are.
                         g->cancelAsync(ids);
                         return nullptr;
                       }));
  addMethod(new Method("ryreadasync", V{signature({"handle"}, {"Korvane array"})}, [](int, void** in) -> vkArray {
    CGroup* g = groupArg(in[0]);
    requireConnected(g, "readasync");
    requireCallback(g, "readasync");
    // The group form passes an empty item list, while the daitem form passes the items it was
    // given.
    return idScalar(g->readAsync({}));
  }));
  addMethod(new WriteMethod("rywriteasync", true, [](void* handles, const vkArray_tag* in) -> vkArray {
    // Writes cover every item of the front group; packWriteValues matches the values to that item
    // list.
    CGroup* g = firstGroup(handles);
    requireConnected(g, "writeasync");
    requireCallback(g, "writeasync");
    std::vector<CItem*> items = requireItems(g, "writeasync");
    std::vector<VARIANT> values = CGroup::packWriteValues(in, items);
    return idScalar(g->writeAsync(items, values));
  }));
  addMethod(new Method("ryrefresh", V{signature({"handle"}), signature({"handle", "string"})},
                       [](int nin, void** in) -> vkArray {
                         CGroup* g = groupArg(in[0]);
                         requireConnected(g, "refresh");
                         requireCallback(g, "refresh");
                         bool cache = true;
                         // An unknown source text is ignored, so the refresh is neither sent nor
                         // reported as an error.
                         if (sourceArg(nin, in, &cache)) g->refresh(cache);
                         return nullptr;
                       }));
  addMethod(new Method("ryread",
                       V{signature({"handle"}, {"Korvane array"}), signature({"handle", "string"}, {"Korvane array"})},
                       [](int nin, void** in) -> vkArray {
                         CGroup* g = groupArg(in[0]);
                         // Connection and an empty group are checked before the source text, so a
                         // bad source returns null only for a connected group that has items.
                         requireConnected(g, "read");
                         std::vector<CItem*> items = requireItems(g, "read");
                         bool cache = true;
                         // A bad source returns no output at all rather than raising an error.
                         if (!sourceArg(nin, in, &cache)) return nullptr;
                         return g->read(items, cache);
                       }));
  addMethod(new Method("rywrite", V{signature({"handle", "Korvane array"})}, [](int, void** in) -> vkArray {
    CGroup* g = groupArg(in[0]);
    requireConnected(g, "write");
    std::vector<CItem*> items = requireItems(g, "write");
    // This form accepts only an array of values; text values go through the daitem "rywrite",
    // which accepts strings too.
    std::vector<VARIANT> values = CGroup::packWriteValues(static_cast<const vkArray_tag*>(in[1]), items);
    g->write(items, values);
    return nullptr;
  }));
  addMethod(new DataMethod);
  addMethod(new Method("rystart", V{signature({"handle"})}, [](int, void** in) -> vkArray {
    CGroup* g = groupArg(in[0]);
    requireConnected(g, "start");
    requireCallback(g, "start");
    // Logging needs a connection and the data callback, while stopping and waiting below have no
    // such checks.
    g->startLogging();
    return nullptr;
  }));
  addMethod(new Method("rystop", V{signature({"handle"})}, [](int, void** in) -> vkArray {
    groupArg(in[0])->stopLogging();
    return nullptr;
  }));
  addMethod(new Method("rywait", V{signature({"handle", "double"})}, [](int, void** in) -> vkArray {
    // The wait time is the double given as the second argument.
    groupArg(in[0])->waitLogging(*static_cast<const double*>(in[1]));
    return nullptr;
  }));
  addMethod(new Method("rypeekdata", V{signature({"handle", "long"}, {"Korvane array"})},
                       [](int, void** in) -> vkArray {
                         // The count is read through an int pointer to match the "long" argument
                         // type.
                         return groupArg(in[0])->peekData(*static_cast<const int*>(in[1]));
                       }));
  addMethod(new Method("ryflushdata", V{signature({"handle"})}, [](int, void** in) -> vkArray {
    groupArg(in[0])->flushData();
    return nullptr;
  }));
  addMethod(new Method("rysetoops", V{signature({"handle", "Korvane array"})}, [](int, void** in) -> vkArray {
    groupArg(in[0])->setOops(static_cast<const vkArray_tag*>(in[1]));
    return nullptr;
  }));
  addMethod(new Method("rysetchild", V{signature({"handle", "Korvane array"})}, [](int, void** in) -> vkArray {
    groupArg(in[0])->setChild(static_cast<const vkArray_tag*>(in[1]));
    return nullptr;
  }));
  addMethod(new Method("rysetparent", V{signature({"handle", "Korvane array"})}, [](int, void** in) -> vkArray {
    groupArg(in[0])->setParent(static_cast<const vkArray_tag*>(in[1]));
    return nullptr;
  }));
  addMethod(new Method("rymakepublic", V{signature({"handle"})}, [](int, void** in) -> vkArray {
    CGroup* g = groupArg(in[0]);
    // Disconnection is checked before the public state, so a disconnected public group reports as
    // disconnected.
    if (!g->isConnected()) refuse(velmora_ids::kMakePublicDisconnected, velmora_texts::kObjectDisconnected);
    if (g->isPublic()) refuse(velmora_ids::kMakePublicAlreadyPublic, velmora_texts::kGroupAlreadyPublic);
    g->makePublic();
    return nullptr;
  }));
  // Registered by name only, with no body given here.
  addGenericMethod("GetToolbarName");
}

// ===========================================================================
// "daitem"

COPCItemSchema::COPCItemSchema() {
  // Besides the empty form, there are signatures taking (Name), (Name, DataType) and (Name,
  // DataType, Active), all returning an array.
  setName("daitem", true);
  addConstructorSignature(new RYMethodSignature);
  const char* names[] = {"Name", "DataType", "Active"};
  for (int n = 1; n <= 3; ++n) {
    auto* s = new RYMethodSignature;
    for (int k = 0; k < n; ++k) s->addArgument("string", names[k]);
    s->addReturnType("Korvane array");
    addConstructorSignature(s);
  }
}

// An item can only sit below a "dagroup" object; acceptsChild in the header always refuses
// children.
bool COPCItemSchema::acceptsParent(RYClass* parent) { return sameClass(parent, "dagroup"); }

CItem* COPCItemSchema::itemOf(RYInterface* object) {
  if (!object || !object->isValid() || !sameClass(object->getClass(), "daitem")) return nullptr;
  void* o = object->getObject();
  // Goes back through IItem* because createObject stored an IItem* in the handle.
  return o ? static_cast<CItem*>(static_cast<IItem*>(o)) : nullptr;
}

RYInterface* COPCItemSchema::createObject(RYInterface*, int, const vkArray_tag* const*) {
  // A failed allocation ends in the item creation error instead of an exception.
  auto* item = new (std::nothrow) CItem;
  if (!item) refuse(velmora_ids::kFunctionItemCreation, velmora_texts::kErrorCreatingItem);
  auto* object = new RYInterface(static_cast<IItem*>(item), this, nullptr, 1);
  // Unlike a group, an item sets no read-only rules here; createItem adds them once the group is
  // known.
  item->setPropertyContainer(new qelobjsys::PropertyContainer(object));
  return object;
}

void COPCItemSchema::destroyObject(RYInterface* object) {
  void* o = object ? object->getObject() : nullptr;
  // Deletes through IItem* back to CItem, matching the stored pointer.
  if (o) delete static_cast<CItem*>(static_cast<IItem*>(o));
}

RYInterface* COPCItemSchema::createItem(RYInterface* groupObject, CGroup* group, const std::string& itemId,
                                        VARTYPE dataType, bool active) {
  RYClass* cls = this;
  // Goes through RYClass* to reach the base's four-argument createObject, as createGroup does.
  RYInterface* object = cls->createObject(RYDatabaseClient::getInternalClient(), groupObject, 0, nullptr);
  if (!object) refuse(velmora_ids::kFunctionItemCreation, velmora_texts::kErrorCreatingItem);
  object->addBelow(groupObject);
  CItem* item = itemOf(object);
  // The item is entered into the group before its check functions and read-only rules are set up,
  // and each of those later steps is given the group.
  group->addItem(item, object);
  item->addCheckFcns(itemId, group, object);
  // The VARTYPE becomes a type name such as those in the "DataType" enum.
  item->setDataTypeQuietly(CStringParser::varTypeToTypeName(dataType));
  item->setActiveQuietly(active);
  // Runs last, after the quiet sets, so the read-only rules are not yet in place while DataType
  // and Active are being set.
  configureItemReadOnly(item, group);
  return object;
}

void COPCItemSchema::registerProperties() {
  auto* pim = qelobjsys::PropInfoManager::getInstance();
  pim->hideField("opc", "daitem", "DeviceSpecific");
  // "Parent" accepts only "dagroup" handles.
  const int groupType = pim->addTypeValue("dagroup");
  qelobjsys::TPropertyFactory<IItem> f(this, "");
  Adder add{f};
  // The "never" mode leaves Active writable even while logging.
  add(onOff(f, "Active"), "never", "logging");
  PropDefinition* rights = f.createEnumProperty("AccessRights", "none", 0);
  f.addEnumValue(rights, "read", 1);
  f.addEnumValue(rights, "write", 2);
  f.addEnumValue(rights, "read/write", 3);
  add(rights, "always", 0);
  add(f.createStringProperty("CanonicalDataType", ""), "always", 0);
  PropDefinition* type = f.createEnumProperty("DataType", "unknown", 0);
  const char* types[] = {"double", "char",  "single", "uint8", "uint16",   "uint32", "uint64",
                         "int8",   "int16", "int32",  "int64", "currency", "date",   "logical"};
  // Values 1 to 14 follow the list order, so "double" is 1, "char" is 2 and "logical" is 14;
  // "unknown" is 0.
  for (int i = 0; i < 14; ++i) f.addEnumValue(type, types[i], i + 1);
  add(type, "whileLogging", 0);
  // ItemID is locked while the client's "Status" is "connected", the rule set up in
  // configureItemReadOnly.
  add(f.createStringProperty("ItemID", ""), "whileConnected", 0);
  add(f.createVkArrayProperty("Parent", nullptr, groupType), "always", 0);
  PropDefinition* quality = f.createStringProperty("Quality", "Bad: Out of Service");
  f.setCustomSetFcn(quality, new QualitySetFcn);
  f.setCustomGetFcn(quality, new QualityGetFcn);
  // "always" read-only, yet a custom set is installed that writes straight into the item.
  add(quality, "always", 0);
  // QualityID ranges from 0 to 65535, which matches the 16-bit mask in QualityIDSetFcn.
  PropDefinition* qualityId = f.createIntProperty("QualityID", 0, 65535, 28);
  f.setCustomSetFcn(qualityId, new QualityIDSetFcn);
  f.setCustomGetFcn(qualityId, new QualityIDGetFcn);
  add(qualityId, "always", 0);
  add(f.createDoubleProperty("ScanRate", 0, 2840207.36, 0), "always", 0);
  add(f.createStringProperty("Tag", ""), "never", 0);
  PropDefinition* stamp = f.createVkArrayProperty("TimeStamp");
  f.setCustomGetFcn(stamp, new CTimestampGetFcn);
  add(stamp, "always", 0);
  add(f.createStringProperty("Type", "daitem"), "always", 0);
  add(f.createVkArrayProperty("UserData"), "never", 0);
  // Value reads and writes go through the engine item, not through stored property data.
  PropDefinition* value = f.createVkArrayProperty("Value");
  f.setCustomGetFcn(value, new CItemValueGetFcn);
  f.setCustomSetFcn(value, new CItemValueSetFcn);
  add(value, "always", 0);
}

void COPCItemSchema::registerMethods() {
  using V = std::vector<RYMethodSignature*>;
  addMethod(new Method("ryreadasync", V{signature({"handle vector"}, {"Korvane array"})}, [](int, void** in) -> vkArray {
    CGroup* g = nullptr;
    // itemsArg also supplies the shared group, which the connection and callback checks need.
    std::vector<CItem*> items = itemsArg(in[0], "readasync", &g);
    requireConnected(g, "readasync");
    requireCallback(g, "readasync");
    return idScalar(g->readAsync(items));
  }));
  // Through WriteMethod, values may be an array, a string or a string vector.
  addMethod(new WriteMethod("rywriteasync", true, [](void* handles, const vkArray_tag* in) -> vkArray {
    CGroup* g = nullptr;
    std::vector<CItem*> items = itemsArg(handles, "writeasync", &g);
    requireConnected(g, "writeasync");
    requireCallback(g, "writeasync");
    std::vector<VARIANT> values = CGroup::packWriteValues(in, items);
    return idScalar(g->writeAsync(items, values));
  }));
  addMethod(new Method("ryread",
                       V{signature({"handle vector"}, {"Korvane array"}),
                         signature({"handle vector", "string"}, {"Korvane array"})},
                       [](int nin, void** in) -> vkArray {
                         CGroup* g = nullptr;
                         std::vector<CItem*> items = itemsArg(in[0], "read", &g);
                         requireConnected(g, "read");
                         bool cache = true;
                         if (!sourceArg(nin, in, &cache)) return nullptr;
                         // The read result goes straight to the output unchanged.
                         return toArrayValue(g->read(items, cache));
                       }));
  // Takes no result, unlike "rywriteasync", which returns the transaction id.
  addMethod(new WriteMethod("rywrite", false, [](void* handles, const vkArray_tag* in) -> vkArray {
    CGroup* g = nullptr;
    std::vector<CItem*> items = itemsArg(handles, "write", &g);
    requireConnected(g, "write");
    std::vector<VARIANT> values = CGroup::packWriteValues(in, items);
    g->write(items, values);
    return nullptr;
  }));
  addMethod(new Method("rysetoops", V{signature({"handle", "Korvane array"})}, [](int, void** in) -> vkArray {
    // A non-item or stale handle gives null and raises the invalid item error.
    CItem* i = itemOf(static_cast<RYInterface*>(in[0]));
    if (!i) refuse(velmora_ids::kFunctionInvalidArg, velmora_texts::kInvalidItemObject);
    i->setOops(static_cast<const vkArray_tag*>(in[1]));
    return nullptr;
  }));
  addMethod(new Method("rysetparent", V{signature({"handle", "Korvane array"})}, [](int, void** in) -> vkArray {
    // A single handle here, not a handle vector as in the read and write methods.
    CItem* i = itemOf(static_cast<RYInterface*>(in[0]));
    if (!i) refuse(velmora_ids::kFunctionInvalidArg, velmora_texts::kInvalidItemObject);
    i->setParent(static_cast<const vkArray_tag*>(in[1]));
    return nullptr;
  }));
  // Registered by name only, as for "dagroup".
  addGenericMethod("GetToolbarName");
}
