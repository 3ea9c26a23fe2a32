// ryx: host objects, classes, methods and data types.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "internal.h"
#include "kv_host.h"
#include "libzek.h"
#include "qelobjsys.h"
#include "qelutil.h"
#include "ryx.h"
#include "vk_array.h"

using kv::objsys::raise;
using kv::objsys::sameName;

// ---- Object table ------------------------------------------------------------

class RYRegistry {
 public:
  static RYRegistry& get() {
    static RYRegistry* r = new RYRegistry;  // outlives every static destructor
    return *r;
  }
  std::uint64_t add(RYInterface* o) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = next_++;
    objects_[id] = o;
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.erase(id);
  }
  RYInterface* find(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
  }
  bool valid(std::uint64_t id) {
    // Under the table's lock: an object leaves the table before it is freed.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(id);
    return it != objects_.end() && it->second->isValid();
  }
  std::vector<RYInterface*> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::uint64_t, RYInterface*>> v(objects_.begin(), objects_.end());
    std::sort(v.begin(), v.end());
    std::vector<RYInterface*> out;
    for (auto& e : v) out.push_back(e.second);
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.size();
  }
  std::uint64_t next() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
  }

  // Host thread only.
  int depth = 0;
  std::vector<std::uint64_t> deferred;    // deletions not yet looked at since asked or last held
  std::vector<const RYCallGuard*> calls;  // the running host calls, outermost first
  // The deferred deletions found in use, by the outermost call that uses
  // them (its index in `calls`): they stay in use until that call ends, so
  // only then are they looked at again, and a callback that deletes many
  // objects a wait holds costs no more per deletion as they add up.
  std::vector<std::vector<std::uint64_t>> heldBy;
  bool destroyingDeferred = false;  // runDeferred is running

  // The index in `calls` of the outermost running call that uses `o`, an
  // object above it or one below it; -1 when none does.
  long usedBy(RYInterface* o) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      for (std::uint64_t id : calls[i]->uses()) {
        RYInterface* used = find(id);
        if (used == nullptr) continue;
        for (RYInterface* p = o; p != nullptr; p = p->parent_) {
          if (p == used) return static_cast<long>(i);
        }
        for (RYInterface* p = used->parent_; p != nullptr; p = p->parent_) {
          if (p == o) return static_cast<long>(i);
        }
      }
    }
    return -1;
  }
  // The call at index `i` of `calls` ended: the deletions it held are looked
  // at again, before those asked for since.
  void release(std::size_t i) {
    if (i >= heldBy.size()) return;
    for (std::size_t j = heldBy.size(); j-- > i;) {
      deferred.insert(deferred.begin(), heldBy[j].begin(), heldBy[j].end());
    }
    heldBy.resize(i);
  }
  void runDeferred();

  static void markDeleted(RYInterface* o) {
    o->destroying_ = true;
    for (RYInterface* c : o->children_) markDeleted(c);
  }
  static void destroyNow(RYInterface* o) { o->destroyNow(); }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, RYInterface*> objects_;
};

namespace {
// The call scopes of this thread that PluginCall opened: the host's own
// calls of plug-in code, whose objects their RYCallGuard names. Any other
// open scope is a plug-in's command.
thread_local std::size_t t_pluginCalls = 0;
}  // namespace

RYDatabaseClient* RYDatabaseClient::getInternalClient() {
  static RYDatabaseClient client(false);
  return &client;
}

RYDatabaseClient* RYDatabaseClient::getUserClient() {
  static RYDatabaseClient client(true);
  return &client;
}

RYInterface::RYInterface(void* object, RYClass* cls, void* database, int subType)
    : object_(object), class_(cls), database_(database), subType_(subType) {
  id_ = RYRegistry::get().add(this);
}

RYInterface::~RYInterface() = default;

void* RYInterface::getObject() const { return object_; }

void RYInterface::addBelow(RYInterface* parent) {
  if (parent == parent_ || parent == this) return;
  if (parent_ != nullptr) {
    auto& sib = parent_->children_;
    sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
  }
  parent_ = parent;
  if (parent_ != nullptr) parent_->children_.push_back(this);
}

bool RYInterface::isValid() const { return !destroying_.load(); }

RYInterface* RYInterface::fromId(std::uint64_t id) { return RYRegistry::get().find(id); }
bool RYInterface::isValidId(std::uint64_t id) { return RYRegistry::get().valid(id); }
std::size_t RYInterface::liveCount() { return RYRegistry::get().count(); }
std::vector<RYInterface*> RYInterface::liveObjects() { return RYRegistry::get().all(); }
std::uint64_t RYInterface::nextId() { return RYRegistry::get().next(); }

void RYInterface::destroy(RYDatabaseClient* client) {
  qelobjsys::fcns::requireHostThread("RYInterface::destroy");
  if (inDestroy_) return;
  RYRegistry& reg = RYRegistry::get();
  // Inside a running command or callback the code that runs may still use
  // the object: a user deletion waits for every such call, a plug-in's own
  // (its reset, a disconnect's clean-up, its exit routine) for the calls
  // that hold the object, an object above it or one below it (a callback
  // of it being prepared, a wait of it, a method or property access). The
  // object becomes invalid now either way.
  const bool user = client != nullptr && client->isUser();
  if (reg.depth > 0 && (user || reg.usedBy(this) >= 0)) {
    if (!destroying_) {
      RYRegistry::markDeleted(this);
      reg.deferred.push_back(id_);
    }
    return;
  }
  destroyNow();
}

void RYInterface::destroyNow() {
  if (inDestroy_) return;
  inDestroy_ = true;
  destroying_ = true;
  std::exception_ptr failure;
  // Children first, the most recently linked first.
  while (!children_.empty()) {
    RYInterface* child = children_.back();
    try {
      child->destroyNow();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (!children_.empty() && children_.back() == child) {
      // Still linked: its destruction is under way further up the stack (a
      // callback of it destroys this ancestor) and ends after this object
      // is gone, so it must not reach back here.
      child->parent_ = nullptr;
      children_.pop_back();
    }
  }
  kv::objsys::dropObjectWork(this);
  try {
    kv::objsys::PluginCall call(class_);
    if (class_ != nullptr) class_->destroyObject(this);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  object_ = nullptr;
  // Whatever the engine queued while it went down has no owner any more.
  kv::objsys::dropObjectWork(this);
  addBelow(nullptr);
  RYRegistry::get().remove(id_);
  RYClass* cls = class_;
  delete this;
  // A class its product let go of while this object waited for its
  // destruction goes with the last of its objects.
  kv::objsys::releaseRetiredClass(cls);
  if (failure) std::rethrow_exception(failure);
}

namespace kv::objsys {

int hostCallDepth() { return RYRegistry::get().depth; }

PluginCall::PluginCall(const RYClass* cls)
    : scope_(new kv::host::CallScope(static_cast<kv::host::Plugin*>(cls != nullptr ? cls->getPlugin() : nullptr))) {
  ++t_pluginCalls;
}

PluginCall::~PluginCall() {
  delete static_cast<kv::host::CallScope*>(scope_);
  --t_pluginCalls;
}

vkArray PluginCall::adopt(vkArray a) { return static_cast<kv::host::CallScope*>(scope_)->adopt(a).release(); }

void PluginCall::borrow(const vkArray_tag* a) {
  static_cast<kv::host::CallScope*>(scope_)->borrow(const_cast<vkArray_tag*>(a));
}

}  // namespace kv::objsys

void RYInterface::enterCall(RYCallGuard* call) {
  if (!qelobjsys::fcns::isHostThread()) return;
  RYRegistry& reg = RYRegistry::get();
  ++reg.depth;
  reg.calls.push_back(call);
  call->counted_ = true;
}

void RYInterface::leaveCall(RYCallGuard* call) {
  if (!call->counted_) return;
  RYRegistry& reg = RYRegistry::get();
  --reg.depth;
  // Guards end in reverse order of their start.
  if (!reg.calls.empty() && reg.calls.back() == call) {
    reg.calls.pop_back();
    reg.release(reg.calls.size());
  }
  if (reg.deferred.empty() || reg.destroyingDeferred) return;
  // A plug-in's command further up may still use any object: the deletions
  // wait for a host call that ends after it.
  if (kv::host::call_scope_depth() > t_pluginCalls) return;
  reg.runDeferred();
}

void RYRegistry::runDeferred() {
  // Deletions asked for while one runs (by its plug-in code) join the list
  // and run in this loop.
  destroyingDeferred = true;
  for (;;) {
    RYInterface* o = nullptr;
    // Looked at in order: those in use move to the call that holds them.
    std::size_t n = 0;
    for (; n < deferred.size(); ++n) {
      RYInterface* x = find(deferred[n]);
      if (x == nullptr) continue;  // gone with an object above it
      const long holder = usedBy(x);
      if (holder < 0) {
        o = x;
        ++n;
        break;
      }
      if (heldBy.size() <= static_cast<std::size_t>(holder)) heldBy.resize(holder + 1);
      heldBy[holder].push_back(deferred[n]);
    }
    deferred.erase(deferred.begin(), deferred.begin() + static_cast<std::ptrdiff_t>(n));
    if (o == nullptr) break;
    ++depth;
    try {
      o->destroyNow();
    } catch (const std::exception& e) {
      kv::objsys::warnAnywhere("Korvane:delete:failed", std::string("Deleting an object failed: ") + e.what());
    } catch (const qelutil::QLException& e) {
      kv::objsys::warnAnywhere(e.getIdentifier(), e.getMessage());
    } catch (ryx::Exception* e) {
      kv::objsys::warnAnywhere(e->getIdentifier(), e->getTempStaticMessage());
      delete e;
    } catch (...) {
      kv::objsys::warnAnywhere("Korvane:delete:failed", "Deleting an object failed.");
    }
    --depth;
  }
  destroyingDeferred = false;
}

// ---- Handle arrays -----------------------------------------------------------

namespace ryx {

std::string hostClassName(const RYClass* cls) {
  if (cls == nullptr) return "";
  return cls->getProduct().empty() ? cls->getName() : cls->getProduct() + "." + cls->getName();
}

vkArray createHandleArray(const std::vector<RYInterface*>& objects) {
  if (objects.empty()) return vkCreateDoubleMatrix(0, 0, vkREAL);
  const std::string cls = hostClassName(objects.front()->getClass());
  for (RYInterface* o : objects) {
    if (hostClassName(o->getClass()) != cls) {
      raise("Korvane:handle:mixedClasses", "Handles of different classes cannot form one handle array.");
    }
  }
  std::vector<std::uint64_t> ids;
  for (RYInterface* o : objects) ids.push_back(o->getId());
  return createHandleArray(cls, ids);
}

vkArray createHandleArray(const std::string& hostClass, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return vkCreateDoubleMatrix(0, 0, vkREAL);
  const vkSize dims[2] = {1, ids.size()};
  kv::host::ArrayImpl* a = kv::host::create_array(vkUINT64_CLASS, 2, dims, false);
  a->object_class = hostClass;
  std::copy(ids.begin(), ids.end(), static_cast<std::uint64_t*>(a->real));
  return a;
}

bool readHandleArray(const vkArray_tag* a, std::vector<std::uint64_t>& ids) {
  if (a == nullptr) return false;
  const auto* x = kv::host::impl(a);
  if (x->object_class.empty() || x->cls != vkUINT64_CLASS) return false;
  const auto* data = static_cast<const std::uint64_t*>(x->real);
  ids.assign(data, data + x->numel);
  return true;
}

RYInterface* handleToInterface(const vkArray_tag* a) {
  std::vector<std::uint64_t> ids;
  if (!readHandleArray(a, ids) || ids.size() != 1) return nullptr;
  RYInterface* o = RYInterface::fromId(ids[0]);
  return o != nullptr && o->isValid() ? o : nullptr;
}

vkArray interfaceToHandle(RYInterface* object) {
  if (object == nullptr) return vkCreateDoubleMatrix(0, 0, vkREAL);
  return createHandleArray({object});
}

}  // namespace ryx

// ---- Data types --------------------------------------------------------------

RYInterfaceIterator* RYDataType::createIterator(const void*) const { return nullptr; }

namespace {

bool isTextRow(const vkArray_tag* a) {
  return a != nullptr && vkIsChar(a) && vkGetNumberOfDimensions(a) == 2 && (vkGetM(a) == 1 || vkIsEmpty(a));
}

bool isRealScalar(const vkArray_tag* a) {
  return a != nullptr && (vkIsNumeric(a) || vkIsLogical(a)) && !vkIsComplex(a) && vkGetNumberOfElements(a) == 1;
}

std::string textOf(const vkArray_tag* a) {
  char* t = vkArrayToString(a);
  std::string s = t != nullptr ? t : "";
  vkFree(t);
  return s;
}

bool liveHandles(const vkArray_tag* a, std::vector<RYInterface*>& out) {
  std::vector<std::uint64_t> ids;
  if (!ryx::readHandleArray(a, ids) || ids.empty()) return false;
  out.clear();
  for (std::uint64_t id : ids) {
    RYInterface* o = RYInterface::fromId(id);
    if (o == nullptr || !o->isValid()) return false;
    out.push_back(o);
  }
  return true;
}

class HandleType : public RYDataType {
 public:
  HandleType() : RYDataType("handle") {}
  RYValue toValue(const void* native) const override {
    auto* o = static_cast<RYInterface*>(const_cast<void*>(native));
    if (o == nullptr) return RYValue();
    return RYValue::adoptArray(ryx::createHandleArray({o}));
  }
  bool accepts(const vkArray_tag* a) const override {
    std::vector<RYInterface*> v;
    return liveHandles(a, v) && v.size() == 1;
  }
  void* toNative(const vkArray_tag* a, RYArgStorage& s) const override {
    std::vector<RYInterface*> v;
    liveHandles(a, v);
    s.handle = v.empty() ? nullptr : v.front();
    return s.handle;
  }
};

class HandleVectorType : public RYDataType {
 public:
  HandleVectorType() : RYDataType("handle vector") {}
  RYValue toValue(const void* native) const override {
    const auto* v = static_cast<const RYHandleVector*>(native);
    if (v == nullptr || v->empty()) return RYValue();
    return RYValue::adoptArray(ryx::createHandleArray(*v));
  }
  bool accepts(const vkArray_tag* a) const override {
    std::vector<RYInterface*> v;
    return liveHandles(a, v);
  }
  void* toNative(const vkArray_tag* a, RYArgStorage& s) const override {
    liveHandles(a, s.handles);
    return &s.handles;
  }
  RYInterfaceIterator* createIterator(const void* native) const override {
    return new RYInterfaceIterator(static_cast<const RYHandleVector*>(native));
  }
};

class StringType : public RYDataType {
 public:
  StringType() : RYDataType("string") {}
  RYValue toValue(const void* native) const override { return RYValue(static_cast<const char*>(native)); }
  bool accepts(const vkArray_tag* a) const override { return isTextRow(a); }
  void* toNative(const vkArray_tag* a, RYArgStorage& s) const override {
    s.text = textOf(a);
    return const_cast<char*>(s.text.c_str());
  }
};

class StringVectorType : public RYDataType {
 public:
  StringVectorType() : RYDataType("string vector") {}
  RYValue toValue(const void* native) const override {
    const auto* v = static_cast<const RYStringVector*>(native);
    if (v == nullptr) return RYValue();
    vkArray c = vkCreateCellMatrix(1, v->size());
    for (std::size_t i = 0; i < v->size(); ++i) vkSetCell(c, i, vkCreateString((*v)[i].c_str()));
    return RYValue::adoptArray(c);
  }
  bool accepts(const vkArray_tag* a) const override {
    if (a == nullptr || !vkIsCell(a)) return false;
    for (vkSize i = 0; i < vkGetNumberOfElements(a); ++i) {
      if (!isTextRow(vkGetCell(a, i))) return false;
    }
    return true;
  }
  void* toNative(const vkArray_tag* a, RYArgStorage& s) const override {
    s.texts.clear();
    for (vkSize i = 0; i < vkGetNumberOfElements(a); ++i) s.texts.push_back(textOf(vkGetCell(a, i)));
    return &s.texts;
  }
};

class DoubleType : public RYDataType {
 public:
  DoubleType() : RYDataType("double") {}
  RYValue toValue(const void* native) const override {
    return native != nullptr ? RYValue(*static_cast<const double*>(native)) : RYValue();
  }
  bool accepts(const vkArray_tag* a) const override { return isRealScalar(a); }
  void* toNative(const vkArray_tag* a, RYArgStorage& s) const override {
    s.number = vkGetScalar(a);
    return &s.number;
  }
};

class IntType : public RYDataType {
 public:
  explicit IntType(const char* name) : RYDataType(name) {}
  RYValue toValue(const void* native) const override {
    return native != nullptr ? RYValue(*static_cast<const int*>(native)) : RYValue();
  }
  bool accepts(const vkArray_tag* a) const override {
    if (!isRealScalar(a)) return false;
    const double d = vkGetScalar(a);
    return std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0;
  }
  void* toNative(const vkArray_tag* a, RYArgStorage& s) const override {
    s.integer = static_cast<int>(vkGetScalar(a));
    return &s.integer;
  }
};

class ArrayType : public RYDataType {
 public:
  ArrayType() : RYDataType("Korvane array") {}
  RYValue toValue(const void* native) const override {
    return RYValue::fromArray(static_cast<const vkArray_tag*>(native));
  }
  bool accepts(const vkArray_tag* a) const override { return a != nullptr; }
  void* toNative(const vkArray_tag* a, RYArgStorage&) const override { return const_cast<vkArray_tag*>(a); }
};

struct Types {
  HandleType handle;
  HandleVectorType handles;
  StringType string;
  StringVectorType strings;
  DoubleType dbl;
  IntType lng{"long"};
  IntType integer{"int"};
  ArrayType array;
  const RYDataType* all[8] = {&handle, &handles, &string, &strings, &dbl, &lng, &integer, &array};
};

const Types& types() {
  static const Types* t = new Types;
  return *t;
}

}  // namespace

const RYDataType* RYTypeRepository::getType(const char* name, bool raiseUnknown) {
  if (name != nullptr) {
    for (const RYDataType* t : types().all) {
      if (t->getName() == name) return t;
    }
  }
  if (raiseUnknown) {
    throw new ryx::Exception("ryx:type:unknown", std::string("Unknown registry type '") + (name ? name : "") + "'.");
  }
  return nullptr;
}

const RYDataType* RYInterfaceVectorType::getType() { return &types().handles; }

// ---- Methods -----------------------------------------------------------------

void RYMethodSignature::addArgument(const char* typeName, const char*) {
  args_.push_back(RYTypeRepository::getType(typeName, true));
}

void RYMethodSignature::addReturnType(const char* typeName) {
  returns_.push_back(RYTypeRepository::getType(typeName, true));
}

RYMethodInfo::~RYMethodInfo() {
  for (RYMethodSignature* s : signatures_) delete s;
}

void RYMethodInfo::setName(const char* name, bool) { name_ = name != nullptr ? name : ""; }

void RYMethodInfo::addMethodSignature(RYMethodSignature* signature) {
  if (signature != nullptr) signatures_.push_back(signature);
}

int RYMethodInfo::invokeMethodE(int maxOutputs, vkArray* outputs, int nin, const vkArray_tag* const* inputs) {
  qelobjsys::fcns::requireHostThread(name_.c_str());
  // The method uses the objects it is given.
  std::vector<std::uint64_t> uses, ids;
  for (int i = 0; i < nin; ++i) {
    if (ryx::readHandleArray(inputs[i], ids)) uses.insert(uses.end(), ids.begin(), ids.end());
  }
  RYCallGuard guard(std::move(uses));
  for (RYMethodSignature* sig : signatures_) {
    const auto& args = sig->getArguments();
    if (static_cast<int>(args.size()) != nin) continue;
    bool fits = true;
    for (int i = 0; i < nin && fits; ++i) fits = args[i]->accepts(inputs[i]);
    if (!fits) continue;
    kv::objsys::PluginCall call(class_);
    for (int i = 0; i < nin; ++i) call.borrow(inputs[i]);
    std::vector<RYArgStorage> storage(static_cast<std::size_t>(nin));
    std::vector<void*> natives(static_cast<std::size_t>(nin));
    for (int i = 0; i < nin; ++i) natives[i] = args[i]->toNative(inputs[i], storage[i]);
    // No method fills more outputs than this; a larger request gets the
    // same answer without allocating room for it.
    int nout = std::clamp(maxOutputs, 0, 1024);
    // Room beyond the capacity, so that a method writing more outputs than
    // asked for does not write past the array.
    std::vector<vkArray> outs(static_cast<std::size_t>(std::max(nout, 16)) + 1, nullptr);
    try {
      invokeMethod(sig, nout, outs.data(), nin, natives.data());
    } catch (...) {
      // A method that fails after filling outputs leaves them to nobody.
      for (vkArray a : outs) {
        if (a != nullptr) vkDestroyArray(a);
      }
      throw;
    }
    nout = std::clamp(nout, 0, std::clamp(maxOutputs, 0, 1024));
    for (int i = 0; i < nout; ++i) outputs[i] = call.adopt(outs[i]);
    // Outputs set beyond the room given are not the caller's: free them.
    for (std::size_t i = static_cast<std::size_t>(nout); i < outs.size(); ++i) {
      if (outs[i] != nullptr) vkDestroyArray(outs[i]);
    }
    return nout;
  }
  raise("ryx:method:invalidArguments",
        "No signature of method '" + name_ + "' accepts " + std::to_string(nin) + " argument(s) of the given types.");
}

// ---- Classes -------------------------------------------------------------------

RYClass::RYClass() : plugin_(kv::host::current_plugin()) {}

RYClass::~RYClass() {
  for (RYMethodInfo* m : methods_) delete m;
  for (RYMethodSignature* s : constructors_) delete s;
}

void RYClass::setName(const char* name, bool) { name_ = name != nullptr ? name : ""; }

void RYClass::addConstructorSignature(RYMethodSignature* signature) {
  if (signature != nullptr) constructors_.push_back(signature);
}

void RYClass::addMethod(RYMethodInfo* method) {
  if (method == nullptr) return;
  method->class_ = this;
  methods_.push_back(method);
}

RYMethodInfo* RYClass::findMethod(const char* name) const {
  if (name == nullptr) return nullptr;
  for (RYMethodInfo* m : methods_) {
    if (sameName(m->getName(), name)) return m;
  }
  return nullptr;
}

RYInterface* RYClass::createObject(RYDatabaseClient*, RYInterface* parent, int nargs, const vkArray_tag* const* args,
                                   const RYMethodSignature*) {
  qelobjsys::fcns::requireHostThread("RYClass::createObject");
  if (parent != nullptr) {
    if (!parent->isValid()) {
      throw new ryx::Exception("ryx:create:invalidParent", "The parent object has been deleted.");
    }
    if (!acceptsParent(parent->getClass()) || !parent->getClass()->acceptsChild(this)) {
      throw new ryx::Exception("ryx:create:invalidParent", "A " + name_ + " object cannot be created below a " +
                                                               parent->getClass()->getName() + " object.");
    }
  }
  return createObject(parent, nargs, args);
}
