// CItem: properties, cache and the item's server requests.
#include <cmath>

#include "libzek.h"
#include "opcda_client.h"
#include "opcda_group.h"
#include "qelzek.h"
#include "velmora_ids.h"

namespace {

// Raises its flag for the life of the guard (also when a write throws).
struct FlagGuard {
  explicit FlagGuard(bool& f) : flag(f) { flag = true; }
  ~FlagGuard() { flag = false; }
  bool& flag;
};

// "Active" (item): the new state goes to the server item.
class CCheckItemActive : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckItemActive(CItem* item) : item_(item) {}
  void check(RYInterface*, const char*, const RYValue& v) override { item_->setServerActive(v.asInt() != 0); }

 private:
  CItem* item_;
};

// "DataType" (item): the new requested type goes to the server item; a
// change is refused while the item's group logs.
class CCheckDataType : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckDataType(CItem* item) : item_(item) {}
  void check(RYInterface*, const char* property, const RYValue& v) override {
    item_->refuseWhileLogging(property);
    std::string name = v.kind() == RYValue::Kind::String
                           ? v.asString()
                           : item_->getPropertyContainer()->getEnumString("DataType", v.asInt());
    item_->setServerDataType(name);
  }

 private:
  CItem* item_;
};

void warnPair(const ErrorPair& p) {
  if (!p.empty()) qelzek::fcns::warn(p.id.c_str(), p.text.c_str());
}

}  // namespace

CItem::CItem() { VariantInit(&value_); }

CItem::~CItem() {
  if (group_ && group_->isLogging()) {
    // A logging group needs items to log: the last one going stops it.
    const std::string deleted = itemId() + " has been deleted while its parent group is logging.";
    qelzek::fcns::warn(velmora_ids::kStartInvalidObj, deleted.c_str(), false);
    if (group_->items().size() < 2) {
      const std::string stopped = "All items in " + group_->name() +
                                  " have been deleted whilst the group was logging. Logging has been stopped.";
      // Its Stop callback may destroy the group ("reset"), which then
      // detaches this item.
      group_->stopLogging();
      qelzek::fcns::warn(velmora_ids::kStartInvalidObj, stopped.c_str(), false);
    }
  }
  if (group_) {
    // Out of the maps first: the callback sink no longer finds the item.
    group_->removeItem(clientHandle_);
    if (onServer_ && isConnected()) (void)removeFromServer();  // a give-up has warned
  }
  if (oops_) vkDestroyArray(oops_);
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    VariantClear(&value_);
  }
  delete container_;
}

void CItem::addCheckFcns(const std::string& itemId, CGroup* group, RYInterface* self) {
  container_->setPropValue("ItemID", itemId.c_str(), false);
  group_ = group;
  self_ = self;
  container_->addCheckFcn("Active", new CCheckItemActive(this));
  container_->addCheckFcn("DataType", new CCheckDataType(this));
  suppressActive_ = false;
}

bool CItem::isConnected() const { return group_ && group_->isConnected(); }

void CItem::refuseWhileLogging(const char* property) const {
  if (group_ && !suppressDataType_) group_->refuseWhileLogging(property);
}

std::string CItem::itemId() const { return container_->getPropValueAsString("ItemID"); }

std::string CItem::dataTypeName() const { return container_->getPropValueAsString("DataType"); }

VARTYPE CItem::requestedType() const {
  const std::string name = dataTypeName();
  return CStringParser::typeNameToVarType(name.c_str());
}

bool CItem::isActive() const { return container_->getPropValueAsInt("Active") != 0; }

void CItem::setActiveQuietly(bool active) {
  FlagGuard g(suppressActive_);
  container_->setPropValue("Active", active ? "on" : "off", false);
}

void CItem::setDataTypeQuietly(const char* name) {
  FlagGuard g(suppressDataType_);
  container_->setPropValue("DataType", name, false);
}

void CItem::setAccessRights(DWORD rights) {
  container_->setPropValue("AccessRights", CStringParser::accessRightsName(rights), false);
}

void CItem::setCanonicalDataType(VARTYPE vt) {
  canonical_ = vt;
  container_->setPropValue("CanonicalDataType", CStringParser::canonicalTypeName(vt), false);
}

void CItem::setParent(const vkArray_tag* groupHandle) {
  if (groupHandle) container_->setPropValue("Parent", RYValue::fromArray(groupHandle), false);
}

void CItem::setOops(const vkArray_tag* array) {
  vkArray copy = array ? vkDuplicateArray(array) : nullptr;
  if (copy) zekMakeArrayPersistent(copy);
  if (oops_) vkDestroyArray(oops_);
  oops_ = copy;
}

// ---------------------------------------------------------------------------
// The cache

void CItem::updateCache(const VARIANT& value, const std::string& qualityText, WORD quality,
                        const FILETIME& localStamp) {
  std::lock_guard<std::mutex> lock(cacheMu_);
  VariantClear(&value_);
  if (FAILED(VariantCopy(&value_, const_cast<VARIANT*>(&value)))) VariantInit(&value_);
  qualityText_ = qualityText;
  quality_ = quality;
  stamp_ = localStamp;
  hasStamp_ = true;
}

void CItem::setValue(const VARIANT& value) {
  std::lock_guard<std::mutex> lock(cacheMu_);
  VariantClear(&value_);
  if (FAILED(VariantCopy(&value_, const_cast<VARIANT*>(&value)))) VariantInit(&value_);
}

void CItem::setQualityText(const std::string& text) {
  std::lock_guard<std::mutex> lock(cacheMu_);
  qualityText_ = text;
}

void CItem::setQuality(WORD quality) {
  std::lock_guard<std::mutex> lock(cacheMu_);
  quality_ = quality;
}

std::string CItem::qualityText() const {
  std::lock_guard<std::mutex> lock(cacheMu_);
  return qualityText_;
}

WORD CItem::quality() const {
  std::lock_guard<std::mutex> lock(cacheMu_);
  return quality_;
}

vkArray CItem::valueArray() const {
  VARIANT copy;
  VariantInit(&copy);
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (value_.vt == VT_EMPTY) return nullptr;
    if (FAILED(VariantCopy(&copy, const_cast<VARIANT*>(&value_)))) return nullptr;
  }
  vkArray a = nullptr;
  try {
    a = variantToArray(&copy, localeIndexToLcid(COpcda::getLocaleIndex()));
  } catch (...) {
    VariantClear(&copy);
    throw;
  }
  VariantClear(&copy);
  return a;
}

vkArray CItem::timeStampArray() const {
  FILETIME stamp;
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (!hasStamp_) return nullptr;
    stamp = stamp_;
  }
  return fileTimeToDateVector(stamp);
}

// ---------------------------------------------------------------------------
// Server requests

template <class T>
void CItem::postAndWait(UINT message, std::unique_ptr<T>& record, const char* internalErrorId) {
  if (!group_ || !group_->client() || !group_->client()->post(message, record.get()))
    raise(internalErrorId, CStringParser::lastErrorText(GetLastError()));
  wait(record, group_->client()->getTimeout());
}

ErrorPair CItem::addToServer(const std::string& itemId, VARTYPE requested, bool active) {
  ErrorPair pair;
  if (!isConnected()) return pair;
  if (itemId.empty()) {
    pair.set(velmora_ids::kFunctionEmptyItemId, velmora_texts::kItemidEmpty);
    return pair;
  }
  auto r = makeRequest<ItemRequest>(velmora_ids::kFunctionNoMemory, velmora_ids::kFunctionInternalError, group_->handle(),
                                    "opc:additem");
  r->itemId = itemId;
  r->clientHandle = clientHandle_;
  r->requested = requested;
  r->active = active ? TRUE : FALSE;
  // The script's SIGINT handler, run inside the wait, may end the
  // connection (and connect again, which adds the item anew): the answer of
  // the connection that ended is dropped.
  const std::uint64_t connection = group_->client()->connection();
  postAndWait(msg::kAddItems, r, velmora_ids::kFunctionInternalError);
  if (group_->client()->connection() != connection) return pair;
  if (FAILED(r->hr)) {
    pair = r->error;
    if (pair.empty()) pair.set(velmora_ids::kAddItemServerError, velmora_texts::kFailedAddItem);
    return pair;
  }
  onServer_ = true;
  serverHandle_ = r->serverHandle;
  setCanonicalDataType(r->canonical);
  if (requested == VT_EMPTY) setDataTypeQuietly(CStringParser::varTypeToTypeName(r->canonical));
  setAccessRights(r->accessRights);
  r.reset();
  readScanRate();
  return pair;
}

DWORD CItem::removeFromServer() {
  if (!onServer_ || !isConnected()) return kSignalled;
  // Runs from the destructor: every failure is a warning.
  std::unique_ptr<ItemRequest> r(new (std::nothrow) ItemRequest(group_->handle(), "opc:removerserveritem"));
  if (!r) {
    qelzek::fcns::warn(velmora_ids::kRemoverServerItemNoMemory, request_text::kNoMemory);
    return kSignalled;
  }
  if (!r->valid()) {
    qelzek::fcns::warn(velmora_ids::kRemoverServerItemInternalError, request_text::kNoEvent);
    return kSignalled;
  }
  r->serverHandle = serverHandle_;
  r->isPrivate = !group_->isPublic();
  if (!group_->client()->post(msg::kRemoveItems, r.get())) {
    const DWORD error = GetLastError();
    // A server thread that no longer takes requests has ended the
    // connection (a server shutdown): the item is gone with it.
    onServer_ = false;
    if (error != ERROR_INVALID_THREAD_ID)
      qelzek::fcns::warn(velmora_ids::kRemoverServerItemInternalError, CStringParser::lastErrorText(error).c_str());
    return kSignalled;
  }
  // Off the server from here on, given up or not: the script's SIGINT
  // handler, run inside the wait, may disconnect and connect again, which
  // puts the item back on the new connection's server. Nothing but the
  // record is touched after the wait: an item the script deletes waits here
  // in its destructor, where the handler's own deletions (its group, its
  // client) take effect at once.
  onServer_ = false;
  const DWORD w = waitQuietly(r, group_->client()->getTimeout());
  if (w == kTimedOut) qelzek::fcns::warn(request_text::kTimeoutId, request_text::kTimeout);
  else if (w == kInterrupted) qelzek::fcns::warn(request_text::kCtrlCId, request_text::kCtrlC);
  return w;
}

void CItem::setServerActive(bool active) {
  if (!isConnected() || suppressActive_ || !onServer_) return;
  auto r = makeRequest<ItemRequest>(velmora_ids::kSetServerGroupActiveNoMemory, velmora_ids::kSetServerGroupActiveInternalError,
                                    group_->handle(), "opc:setservergroupactive");
  r->serverHandle = serverHandle_;
  r->active = active ? TRUE : FALSE;
  postAndWait(msg::kSetItemActive, r, velmora_ids::kSetServerGroupActiveInternalError);
  if (FAILED(r->hr)) {
    ErrorPair p = r->error;
    r.reset();
    raise(p);
  }
}

void CItem::setServerDataType(const std::string& typeName) {
  if (!isConnected() || suppressDataType_ || !onServer_) return;
  const VARTYPE vt = CStringParser::typeNameToVarType(typeName.c_str());
  if (vt == VT_UNKNOWN) raise(velmora_ids::kSetServerDataTypeTypeInvalid, velmora_texts::kInvalidDatatype2);
  auto r = makeRequest<ItemRequest>(velmora_ids::kSetServerDataTypeNoMemory, velmora_ids::kSetServerDataTypeInternalError,
                                    group_->handle(), "opc:setserverdatatype");
  r->serverHandle = serverHandle_;
  r->requested = vt;
  postAndWait(msg::kSetItemDataType, r, velmora_ids::kSetServerDataTypeInternalError);
  if (FAILED(r->hr)) {
    ErrorPair p = r->error;
    r.reset();
    raise(p);
  }
  // The cached value follows the new type, under the cache lock.
  std::lock_guard<std::mutex> lock(cacheMu_);
  VARIANT converted;
  VariantInit(&converted);
  if (value_.vt != VT_EMPTY &&
      SUCCEEDED(VariantChangeTypeEx(&converted, &value_, localeIndexToLcid(COpcda::getLocaleIndex()), 0, vt))) {
    VariantClear(&value_);
    value_ = converted;
  } else {
    VariantClear(&value_);
  }
}

void CItem::readScanRate() {
  if (!isConnected()) return;
  auto r = makeRequest<ServerRequest>(velmora_ids::kGetServerScanRateNoMemory, velmora_ids::kGetServerScanRateInternalError,
                                      "opc:getserverscanrate");
  r->itemId = itemId();
  postAndWait(msg::kScanRate, r, velmora_ids::kGetServerScanRateInternalError);
  if (FAILED(r->hr)) {
    ErrorPair p = r->error;
    if (p.empty()) p.set(velmora_ids::kGetServerScanRateServerError, velmora_texts::kFailedRetrieveScanrate);
    warnPair(p);
    return;
  }
  const double ms = r->scanRate;
  container_->setPropValue("ScanRate", ms > 0 ? ms / 1000.0 : 0.0, false);
}
