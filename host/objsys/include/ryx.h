// The host's class registry ryx: classes, host objects (RYInterface), the
// methods the host calls on them, and the data types that convert between
// native values, property values and host arrays.
//
// Threads: the host thread is the thread that created the host (see
// qelobjsys::fcns::isHostThread). Creating, destroying and invoking run on
// it; RYInterface::fromId and isValid may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "libvk.h"

class RYCallGuard;
class RYClass;
class RYInterface;
class RYDataType;
class RYMethodInfo;
class RYMethodSignature;

namespace ryx {

// A registry failure. Thrown as a pointer to a heap object
// (`throw new ryx::Exception(...)`): the catcher reads the message and
// deletes the exception.
class Exception {
 public:
  Exception(std::string identifier, std::string message)
      : identifier_(std::move(identifier)), message_(std::move(message)) {}
  virtual ~Exception() = default;
  // The message; valid while the exception lives.
  const char* getTempStaticMessage() const { return message_.c_str(); }
  const char* getIdentifier() const { return identifier_.c_str(); }

 private:
  std::string identifier_;
  std::string message_;
};

}  // namespace ryx

// Something the host can call back: a user callback held by a callback
// property (a Python callable, a named host function). call() runs on the
// host thread with the owner object and the event structure (borrowed);
// it asks RYCallBegins just before the user's code runs.
class RYCallable {
 public:
  virtual ~RYCallable() = default;
  virtual void call(RYInterface* owner, const vkArray_tag* event) = 0;
  // A short text for displays ("@myfunction").
  virtual std::string describe() const = 0;
};

// Thrown by RYCallable::call when the callback did not begin because an
// interrupt request came first (none of its code ran): the event that called
// it is not consumed and waits to run again.
struct RYCallNotBegun {};

// Called by RYCallable::call on the host thread just before the user's code
// begins, once nothing can end the call with RYCallNotBegun any more: the
// event that runs the call counts as delivered from then on (its record is
// told, see MCallbackEventInfo::callbackBegins). False when that event was
// dropped while its callback was being prepared (MCallbackEvent::
// flushEvents, from code the preparation ran): the callable then returns at
// once without running the user's code, and the event is gone. True for a
// call that no event runs. Every callable asks, before the user's code
// runs: one that does not counts as begun only when its call returns or
// throws anything but RYCallNotBegun, and the events raised at once inside
// it wait until then (see MCallbackEvent::serviceEvent).
[[nodiscard]] bool RYCallBegins(const RYCallable* callable);

// A property or argument value. Copies share immutable storage, so values
// are cheap to copy and safe to hand between threads.
class RYValue {
 public:
  enum class Kind { Empty, Double, Int, String, Array, Callable };

  RYValue() = default;
  RYValue(double v);  // NOLINT(google-explicit-constructor)
  // Any integer type but bool (a bool reads as the double 0 or 1).
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  RYValue(T v) : kind_(Kind::Int), integer_(static_cast<long long>(v)) {}  // NOLINT
  RYValue(const char* text);  // NOLINT (null: empty)
  RYValue(std::string text);  // NOLINT
  RYValue(std::shared_ptr<RYCallable> fn);  // NOLINT (null: empty)
  // A copy of the array (null: empty); the caller keeps its own.
  static RYValue fromArray(const vkArray_tag* array);
  // Takes ownership of an array the caller made for it (a persistent or
  // free array; a temporary is copied instead).
  static RYValue adoptArray(vkArray array);

  Kind kind() const { return kind_; }
  bool isEmpty() const { return kind_ == Kind::Empty; }
  bool isNumber() const { return kind_ == Kind::Double || kind_ == Kind::Int; }
  // Double or Int as a double (Empty: 0); strings are not converted.
  double asDouble() const;
  // Double (truncated) or Int (Empty: 0).
  long long asInt() const;
  // The text of a String value ("" otherwise).
  const std::string& asString() const;
  // The array of an Array value (borrowed; null otherwise).
  const vkArray_tag* array() const;
  const std::shared_ptr<RYCallable>& callable() const;

  // A new host array for the value: Double/Int a double scalar, String a
  // char row, Array a copy, Empty a 0-by-0 double, Callable its description.
  vkArray toArray() const;
  // A host value read back as a property value: a real numeric or logical
  // scalar becomes Double, a char row String, anything else a copy (Array).
  static RYValue fromHostArray(const vkArray_tag* array);
  // Readable text for messages and displays.
  std::string toDisplayString() const;

 private:
  struct ArrayHolder;
  Kind kind_ = Kind::Empty;
  double number_ = 0;
  long long integer_ = 0;
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<ArrayHolder> array_;
  std::shared_ptr<RYCallable> callable_;
};

// A client of the registry: who asks for an object to be created or
// destroyed. The internal client is the plug-ins' own; the user client is
// the host's command line (its deletions wait until the running command ends).
class RYDatabaseClient {
 public:
  static RYDatabaseClient* getInternalClient();
  static RYDatabaseClient* getUserClient();
  bool isUser() const { return user_; }

 private:
  explicit RYDatabaseClient(bool user) : user_(user) {}
  bool user_;
};

// One host object: the registry's handle of an engine object. Each has a
// stable id that is never reused, so a handle kept in the host resolves to
// nothing once its object is gone. Objects form a tree (addBelow); destroying
// an object destroys the objects below it first.
class RYInterface {
 public:
  // A new object of `cls` behind the engine object `object` (not owned: the
  // class's destroyObject deletes it). `database` and `subType` are kept for
  // the class; the registry does not use them.
  RYInterface(void* object, RYClass* cls, void* database = nullptr, int subType = 1);

  // The engine object given at creation, exactly as given (cast it back to
  // that type; a schema gives the interface type its property factory is
  // made for, e.g. IOpcda*); null once the class's destroyObject has run.
  void* getObject() const;
  RYClass* getClass() const { return class_; }
  std::uint64_t getId() const { return id_; }
  int getSubType() const { return subType_; }

  // Links this object below `parent` (moving it from a former parent).
  void addBelow(RYInterface* parent);
  RYInterface* getParent() const { return parent_; }
  std::vector<RYInterface*> getChildren() const { return children_; }

  // Destroys the object: the objects below it first, then the class's
  // destroyObject, its queued events and timers, and this handle (which must
  // not be used afterwards). For the user client while a host call runs (a
  // callback, a wait), the object is marked as being deleted at once
  // (isValid false) with the objects below it, and destroyed at the end of
  // the first host call after which no call still running uses it (see
  // RYCallGuard): a deletion in a callback takes effect when the callback
  // returns, unless a call further up (a wait of the object, a method or
  // property access of it, or of an object above or below it) still runs.
  // For the internal client (a plug-in's own deletion: its reset, a
  // clean-up) the same holds while a running call uses the object, one
  // above or one below it (a callback of it is being prepared or runs);
  // otherwise the object is destroyed at once. A class its product removes
  // meanwhile lives until its last object is destroyed. Host thread only.
  void destroy(RYDatabaseClient* client);

  // False once destruction was asked for. Any thread.
  bool isValid() const;
  bool isBeingDeleted() const { return !isValid(); }

  // The live object of an id, or null. The pointer stays usable only on the
  // host thread, until the next destruction.
  static RYInterface* fromId(std::uint64_t id);
  // Whether the id names a live object not being deleted. Any thread: unlike
  // fromId(id)->isValid(), it never touches an object another thread frees.
  static bool isValidId(std::uint64_t id);
  // Number of live objects (for leak tests), and the live objects.
  static std::size_t liveCount();
  static std::vector<RYInterface*> liveObjects();
  // The id the next object created gets. Ids rise in order of creation, so
  // the objects a call created are the live ones from the id read before it
  // up to (not including) the one read after it. Any thread.
  static std::uint64_t nextId();

  // The object's property container (set by the container itself).
  void* getPropertyContainerSlot() const { return container_; }
  void setPropertyContainerSlot(void* container) { container_ = container; }

  // Host-thread bookkeeping of calls; see RYCallGuard.
  static void enterCall(RYCallGuard* call);
  static void leaveCall(RYCallGuard* call);

 private:
  friend class RYRegistry;
  ~RYInterface();
  void destroyNow();

  void* object_;
  RYClass* class_;
  void* database_;
  int subType_;
  std::uint64_t id_;
  RYInterface* parent_ = nullptr;
  std::vector<RYInterface*> children_;
  void* container_ = nullptr;
  std::atomic<bool> destroying_{false};
  bool inDestroy_ = false;
};

// Marks a host call (a method, property access, callback or wait) on the
// host thread, with the objects it uses. A user deletion asked for meanwhile
// runs when a guard ends and no call still running uses the object: none
// uses it, an object above it or one below it (a running method of a group
// may reach its items and its client). Nor while a plug-in's command runs
// further up (its code may hold any object): then at the end of the first
// guard after the command. Off the host thread a guard does nothing.
class RYCallGuard {
 public:
  RYCallGuard() { RYInterface::enterCall(this); }
  // A call that uses the objects of these ids.
  explicit RYCallGuard(std::vector<std::uint64_t> uses) : uses_(std::move(uses)) { RYInterface::enterCall(this); }
  // A call that uses `object` (null: none).
  explicit RYCallGuard(const RYInterface* object) {
    if (object != nullptr) uses_.push_back(object->getId());
    RYInterface::enterCall(this);
  }
  ~RYCallGuard() { RYInterface::leaveCall(this); }
  RYCallGuard(const RYCallGuard&) = delete;
  RYCallGuard& operator=(const RYCallGuard&) = delete;
  const std::vector<std::uint64_t>& uses() const { return uses_; }

 private:
  friend class RYInterface;
  std::vector<std::uint64_t> uses_;
  bool counted_ = false;  // entered on the host thread
};

// Native argument storage handed to RYMethodInfo::invokeMethod (see there).
using RYHandleVector = std::vector<RYInterface*>;
using RYStringVector = std::vector<std::string>;

// Storage of one converted argument during an invocation.
struct RYArgStorage {
  RYInterface* handle = nullptr;
  RYHandleVector handles;
  std::string text;
  RYStringVector texts;
  double number = 0;
  int integer = 0;
};

// Walks a "handle vector" argument: current() is the element at the cursor,
// advance() moves on and returns false at the end. Delete it when done.
class RYInterfaceIterator {
 public:
  explicit RYInterfaceIterator(const RYHandleVector* v) : v_(v) {}
  virtual ~RYInterfaceIterator() = default;
  RYInterface* current() const { return pos_ < v_->size() ? (*v_)[pos_] : nullptr; }
  bool advance() { return ++pos_ < v_->size(); }
  bool atEnd() const { return pos_ >= v_->size(); }

 private:
  const RYHandleVector* v_;
  std::size_t pos_ = 0;
};

// A named data type of the registry. Native forms by type name:
//   "handle"         RYInterface*
//   "handle vector"  const RYHandleVector*
//   "string"         const char*
//   "string vector"  const RYStringVector*
//   "double"         const double*
//   "long", "int"    const int*
//   "Korvane array"  const vkArray_tag* (borrowed)
class RYDataType {
 public:
  virtual ~RYDataType() = default;
  const std::string& getName() const { return name_; }

  // A property value from a native value of this type (see above).
  virtual RYValue toValue(const void* native) const = 0;
  // Whether a host value is accepted as an argument of this type.
  virtual bool accepts(const vkArray_tag* a) const = 0;
  // A new host array for a property value of this type.
  virtual vkArray toArray(const RYValue& v) const { return v.toArray(); }
  // "handle vector" only: an iterator over a native handle vector.
  virtual RYInterfaceIterator* createIterator(const void* native) const;

  // The native form of an accepted host value, stored in `storage`.
  virtual void* toNative(const vkArray_tag* a, RYArgStorage& storage) const = 0;

 protected:
  explicit RYDataType(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

class RYTypeRepository {
 public:
  // The type of that name, or null (with `raise` true: a registry error
  // "ryx:type:unknown" instead).
  static const RYDataType* getType(const char* name, bool raise = true);
};

class RYInterfaceVectorType {
 public:
  // The "handle vector" type.
  static const RYDataType* getType();
};

// Host handle values: a handle array holds the ids of host objects of one
// class; its host class name is "<product>.<class>" ("opc.opcda").
namespace ryx {
// A new 1-by-n handle array for the objects (all of one class), or a 0-by-0
// double for none.
vkArray createHandleArray(const std::vector<RYInterface*>& objects);
// A new 1-by-n handle array of host class `hostClass` for the ids (which need
// not name live objects), or a 0-by-0 double for none.
vkArray createHandleArray(const std::string& hostClass, const std::vector<std::uint64_t>& ids);
// The ids held by a handle array; false when `a` is no handle array.
bool readHandleArray(const vkArray_tag* a, std::vector<std::uint64_t>& ids);
// The live object of a one-element handle array, or null (no handle array,
// several handles, or a deleted object).
RYInterface* handleToInterface(const vkArray_tag* a);
// A new 1-by-1 handle array for the object.
vkArray interfaceToHandle(RYInterface* object);
// The host class name of a class's handles.
std::string hostClassName(const RYClass* cls);
}  // namespace ryx

class RYMethodSignature {
 public:
  RYMethodSignature() = default;
  // Appends an argument of a registry type (name optional). An unknown type
  // is a registry error.
  void addArgument(const char* typeName, const char* argName = nullptr);
  void addReturnType(const char* typeName);
  const std::vector<const RYDataType*>& getArguments() const { return args_; }
  const std::vector<const RYDataType*>& getReturnTypes() const { return returns_; }

 private:
  std::vector<const RYDataType*> args_;
  std::vector<const RYDataType*> returns_;
};

// A host-callable method. The plug-in derives from it, names it, adds its
// signatures, and implements invokeMethod.
class RYMethodInfo {
 public:
  explicit RYMethodInfo(bool readOnly = false) : readOnly_(readOnly) {}
  virtual ~RYMethodInfo();
  RYMethodInfo(const RYMethodInfo&) = delete;
  RYMethodInfo& operator=(const RYMethodInfo&) = delete;

  virtual RYClass* getClass() const { return class_; }
  virtual bool isReadOnly() const { return readOnly_; }
  virtual const std::vector<RYMethodSignature*>& getMethodSignatures() const { return signatures_; }

  // The method's body. Inputs arrive in signature order in their native form
  // (RYDataType); outputs are new host arrays that pass to the caller; the
  // method sets nout to the number it filled (at most the capacity given in
  // nout on entry).
  virtual void invokeMethod(RYMethodSignature* signature, int& nout, vkArray* outputs, int nin,
                            void** inputs) = 0;

  // The registry's entry: picks the first signature (in registration order)
  // whose argument count and types accept the host inputs, converts them,
  // and calls invokeMethod. No fitting signature raises
  // "ryx:method:invalidArguments". Returns the number of outputs filled
  // (each owned by the caller). Host thread only.
  virtual int invokeMethodE(int maxOutputs, vkArray* outputs, int nin, const vkArray_tag* const* inputs);

  void setName(const char* name, bool caseSensitive = true);
  const std::string& getName() const { return name_; }
  // Takes ownership of the signature.
  void addMethodSignature(RYMethodSignature* signature);

 private:
  friend class RYClass;
  std::string name_;
  bool readOnly_;
  RYClass* class_ = nullptr;
  std::vector<RYMethodSignature*> signatures_;
};

// A class of host objects. The object system's SchemaDefinition derives
// from it and supplies the virtual operations.
class RYClass {
 public:
  RYClass();
  virtual ~RYClass();
  RYClass(const RYClass&) = delete;
  RYClass& operator=(const RYClass&) = delete;

  virtual bool acceptsParent(RYClass* parent) { (void)parent; return false; }
  virtual bool acceptsChild(RYClass* child) { (void)child; return false; }
  // Destroys the engine object behind `object` (the handle itself is the
  // registry's).
  virtual void destroyObject(RYInterface* object) { (void)object; }
  virtual const char* getDescription() { return ""; }
  // Makes the engine object and its RYInterface for a new host object.
  virtual RYInterface* createObject(RYInterface* parent, int nargs, const vkArray_tag* const* args) = 0;

  void setName(const char* name, bool caseSensitive = true);
  const std::string& getName() const { return name_; }
  // The class name as compared with other classes ("opcda").
  const char* getFullName() const { return name_.c_str(); }
  // The product that registered the class ("opc"), empty before.
  const std::string& getProduct() const { return product_; }
  void setProduct(const std::string& product) { product_ = product; }

  // Takes ownership of the signature.
  void addConstructorSignature(RYMethodSignature* signature);
  const std::vector<RYMethodSignature*>& getConstructorSignatures() const { return constructors_; }
  // Takes ownership of the method info.
  void addMethod(RYMethodInfo* method);
  // A method by name (case-insensitive), or null.
  RYMethodInfo* findMethod(const char* name) const;
  const std::vector<RYMethodInfo*>& getMethods() const { return methods_; }

  // Creates a host object of this class for `client`: checks that the
  // classes accept each other when a parent is given (else a registry error
  // "ryx:create:invalidParent"), then calls createObject. The new object is
  // not linked: the caller links it (RYInterface::addBelow).
  RYInterface* createObject(RYDatabaseClient* client, RYInterface* parent, int nargs,
                            const vkArray_tag* const* args, const RYMethodSignature* signature = nullptr);

 private:
  std::string name_;
  std::string product_;
  std::vector<RYMethodSignature*> constructors_;
  std::vector<RYMethodInfo*> methods_;
  void* plugin_ = nullptr;  // the plug-in whose call made the class, if any

 public:
  // The plug-in that made the class (null when none): the host runs the
  // class's code (methods, property functions, event records, destruction)
  // in a call of that plug-in, so that the arrays it makes meanwhile are
  // temporaries of that call.
  void* getPlugin() const { return plugin_; }
};
