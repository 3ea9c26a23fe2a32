// The host's in-house object system qelobjsys: product applications and
// classes, schemas with their property definitions, per-object property
// containers (values, checks, custom get/set, listeners, read-only modes),
// callback events delivered to user callbacks, the host's wait with event
// processing, and timers.
//
// Threads. The host thread is the thread that created the host
// (fcns::bindHostThread; by default the first thread that performed a host
// operation, such as ApplicationManager::getInstance). Property containers
// and the event queue are safe from any thread: server threads write
// properties and queue events. Events queued that way, timers and user
// callbacks run only on the host thread and only where the host processes
// events (waitAndProcessEvents, fcns::pause, fcns::processEvents), never in
// the middle of a command; an event serviced with `true` on the host thread
// runs at once. Operations that only the host thread may perform (raising
// host errors, running callbacks, waiting with event processing, creating,
// destroying and invoking) refuse on another thread with
// "Korvane:thread:notHostThread" (thrown as qelzek::QLGeneralException).
//
// Objects. A user deletion (RYDatabaseClient::getUserClient) asked for while
// a host call runs (a method, a property access, a callback, a wait) makes
// the object invalid at once and destroys it at the end of the first host
// call after which no running call uses it, an object above it or one below
// it, and no plug-in's command runs (see RYCallGuard): a deletion in a
// callback takes effect when the callback returns, unless such a call still
// runs. A plug-in's own deletion (the internal client) waits the same way
// for the running calls that use the object, one above or one below it: a
// callback of it (from the moment its event is prepared), its wait, a
// method or property access. So engine code never runs on a freed object;
// waits on it return 3.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libvk.h"
#include "ryx.h"

namespace qelobjsys {

class PropertyContainer;
class PropertyFactory;
class SchemaDefinition;
class Property;
class PropDefinition;

// ---- Interfaces the plug-ins implement --------------------------------------

// An engine object that keeps its host property container.
class IPropertyClient {
 public:
  virtual ~IPropertyClient() = default;
  virtual void setPropertyContainer(PropertyContainer* container) = 0;
  virtual PropertyContainer* getPropertyContainer() = 0;
};

// Runs before a new value is stored; refuses it by raising a host error or
// throwing a QLException (which the container raises as a host error with
// the same identifier). Enumeration values arrive as their
// index (Int), numbers as Double or Int, texts as String.
class IPropCheckFcn {
 public:
  virtual ~IPropCheckFcn() = default;
  virtual void check(RYInterface* object, const char* property, const RYValue& newValue) = 0;
};

// Supplies a property's value instead of the container.
class IGetFcn {
 public:
  virtual ~IGetFcn() = default;
  virtual RYValue get(RYInterface* object) = 0;
};

// Stores a property's value instead of the container.
class ISetFcn {
 public:
  virtual ~ISetFcn() = default;
  virtual void set(RYInterface* object, const char* property, const RYValue& newValue) = 0;
};

// Told the new value after a property was set with the notify flag.
class ZQIPropSetListener {
 public:
  virtual ~ZQIPropSetListener() = default;
  virtual void propertySet(const char* property, const RYValue& newValue) = 0;
};

// A completion test for waitAndProcessEvents, asked on the host thread.
class IWaitCompleteFcn {
 public:
  virtual ~IWaitCompleteFcn() = default;
  virtual bool isComplete() = 0;
};

// ---- Registries ------------------------------------------------------------

class ProductApplication {
 public:
  const std::string& getKey() const { return key_; }
  // The node below which the product's top-level objects are linked.
  RYInterface* getNode() const { return node_; }

 private:
  friend class ApplicationManager;
  std::string key_;
  RYInterface* node_ = nullptr;
};

// Products ("opc") and the classes they register. Host thread.
class ApplicationManager {
 public:
  static ApplicationManager* getInstance();

  // Adds the product (or returns the existing one).
  ProductApplication* addProductApplication(const char* key);
  // Destroys every object of the product (its node's tree and any other
  // object of its classes) and deletes its classes. Unknown keys do nothing.
  // Objects that a running call holds are destroyed when it lets them go
  // (see RYInterface::destroy); their classes leave the product now and are
  // deleted with the last of them.
  void removeProductApplication(const char* key);
  ProductApplication* getProductApplication(const char* key);  // null when absent
  bool isProductClass(const char* key, const char* className);
  // Registers a class of the product, which then owns the schema (adds the
  // product when missing). A class name already registered is refused with
  // "Korvane:class:duplicate".
  void addProductClass(const char* key, SchemaDefinition* schema);
  // A class by host class name ("opc.opcda", case-insensitive), or null.
  SchemaDefinition* findClass(const char* hostClassName);

 private:
  ApplicationManager() = default;
};

// Named read-only modes, categories and handle types. Built in: modes
// "never" (0) and "always" (1); categories 0 (plain) and 1 (callbacks).
// Any thread.
class PropInfoManager {
 public:
  static PropInfoManager* getInstance();

  // Each returns the number of the name, registering it when new.
  int addReadOnlyValue(const char* mode);
  int addCategoryValue(const char* category);
  int addTypeValue(const char* className);
  // -1 when not registered.
  int getReadOnlyID(const char* mode) const;
  int getCategoryID(const char* category) const;
  int getTypeID(const char* className) const;
  std::string getReadOnlyName(int mode) const;
  std::string getTypeName(int type) const;

  void hideField(const char* product, const char* className, const char* field);
  bool isFieldHidden(const char* product, const char* className, const char* field) const;

 private:
  PropInfoManager();
  mutable std::mutex mutex_;
  std::vector<std::string> modes_, categories_, types_, hidden_;
};

// ---- Property definitions ---------------------------------------------------

enum class PropKind { Double, Int, ZeroPosInt, ZeroInfPosInt, VkArray, String, Enum, Callback };

// The definition of one property of a class, shared by its objects.
class PropDefinition {
 public:
  const std::string& getName() const { return name_; }
  PropKind getKind() const { return kind_; }
  const RYValue& getDefault() const { return default_; }
  int getReadOnlyMode() const { return readOnly_; }
  int getCategory() const { return category_; }
  int getTypeNumber() const { return type_; }  // typed host arrays; -1 else
  double getMin() const { return min_; }
  double getMax() const { return max_; }
  bool isHidden() const { return hidden_; }
  bool isTimerPeriod() const { return timerPeriod_; }
  // Enumeration values in definition order.
  const std::vector<std::pair<std::string, int>>& getEnumValues() const { return enums_; }
  IGetFcn* getCustomGetFcn() const { return get_.get(); }
  ISetFcn* getCustomSetFcn() const { return set_.get(); }
  // The accessor the host reads and writes the property through.
  class ZQIPropInfo* getPropInfo() const { return info_.get(); }

  // Checks a value against the kind and range and gives it the stored form
  // (numbers as Double/Int, enumeration texts as their index as Int, arrays
  // as Array, texts as String). Refuses with "Korvane:property:invalidValue",
  // "Korvane:property:outOfRange" or "Korvane:property:invalidEnum".
  RYValue normalise(const RYValue& v) const;
  // The enumeration text of an index ("" when unknown) and the index of a
  // text compared ignoring case (-1 when unknown).
  std::string enumText(long long index) const;
  int enumIndex(const char* text) const;

 private:
  friend class PropertyFactory;
  friend class SchemaDefinition;
  PropDefinition(std::string name, PropKind kind) : name_(std::move(name)), kind_(kind) {}
  std::string name_;
  PropKind kind_;
  RYValue default_;
  double min_ = 0, max_ = 0;
  int readOnly_ = 0, category_ = 0, type_ = -1;
  bool hidden_ = false;
  bool timerPeriod_ = false;  // the generic "TimerPeriod": a new value re-arms the object's timers
  std::vector<std::pair<std::string, int>> enums_;
  std::unique_ptr<IGetFcn> get_;
  std::unique_ptr<ISetFcn> set_;
  std::unique_ptr<class ZQIPropInfo> info_;
};

// The host's view of one property of a class.
class RYPropInfo {
 public:
  virtual ~RYPropInfo() = default;
  void setName(const char* name, bool caseSensitive = true) { (void)caseSensitive; name_ = name; }
  const std::string& getName() const { return name_; }

 private:
  std::string name_;
};

class ZQIPropInfo {
 public:
  virtual ~ZQIPropInfo() = default;
  virtual RYValue getValue(RYDatabaseClient* client, RYInterface* object) = 0;
  virtual void setValue(RYDatabaseClient* client, RYInterface* object, const RYValue& value) = 0;
  virtual RYPropInfo* asPropInfo() = 0;
};

class PropInfo : public RYPropInfo {};
class InstancePropInfo : public PropInfo {};

// Reads and writes through the container of the engine object T behind the
// handle (T derives from IPropertyClient and is what the handle was created
// with); falls back to the container registered with the handle.
template <class T, class Base>
class TPropInfo : public Base, public ZQIPropInfo {
 public:
  RYValue getValue(RYDatabaseClient*, RYInterface* object) override;
  void setValue(RYDatabaseClient*, RYInterface* object, const RYValue& value) override;
  RYPropInfo* asPropInfo() override { return this; }

 private:
  PropertyContainer* containerOf(RYInterface* object);
};

// Creates a class's property definitions. Each create call returns the new
// definition for the attribute calls; addProperty hands it to the schema.
// Definitions never added are deleted with the factory.
class PropertyFactory {
 public:
  PropertyFactory(SchemaDefinition* schema, const char* name);
  virtual ~PropertyFactory();
  PropertyFactory(const PropertyFactory&) = delete;
  PropertyFactory& operator=(const PropertyFactory&) = delete;

  // The accessor of a property (called once per property by addProperty).
  virtual ZQIPropInfo* createPropInfo(const char* name);
  virtual bool isInstanceFactory() const { return false; }
  SchemaDefinition* getSchema() const { return schema_; }

  // Finite or infinite bounds; the default must lie within them.
  PropDefinition* createDoubleProperty(const char* name, double min, double max, double def);
  // Whole numbers within [min, max].
  PropDefinition* createIntProperty(const char* name, double min, double max, double def);
  // Whole numbers >= 0.
  PropDefinition* createZeroPosIntProperty(const char* name, double def);
  // Whole numbers >= 0, or +Inf.
  PropDefinition* createZeroInfPosIntProperty(const char* name, double def);
  // Any host array (default: a copy of `def`, or empty); with a type number
  // (PropInfoManager::addTypeValue) only empty arrays or handle arrays of
  // that class.
  PropDefinition* createVkArrayProperty(const char* name, const vkArray_tag* def = nullptr, int typeNumber = -1);
  PropDefinition* createStringProperty(const char* name, const char* def);
  // The first value is the default.
  PropDefinition* createEnumProperty(const char* name, const char* first, int index);
  // A text (a host function's name) or a callable; "" for none.
  PropDefinition* createCallbackProperty(const char* name, const char* def);

  void addEnumValue(PropDefinition* prop, const char* value, int index);
  void setPropReadOnly(PropDefinition* prop, int mode);
  void setPropReadOnly(PropDefinition* prop, const char* mode);  // registered name
  void setPropCategory(PropDefinition* prop, int category);
  // The definition takes ownership of the function.
  void setCustomGetFcn(PropDefinition* prop, IGetFcn* fcn);
  void setCustomSetFcn(PropDefinition* prop, ISetFcn* fcn);
  // Adds the definition to the class (which owns it from then on). A name
  // already in the class is refused with "Korvane:class:duplicateProperty".
  void addProperty(PropDefinition* prop, bool hidden = false);

 private:
  friend class SchemaDefinition;
  PropDefinition* make(const char* name, PropKind kind);
  SchemaDefinition* schema_;
  std::string name_;
  std::vector<std::unique_ptr<PropDefinition>> pending_;
};

template <class T>
class TPropertyFactory : public PropertyFactory {
 public:
  TPropertyFactory(SchemaDefinition* schema, const char* name) : PropertyFactory(schema, name) {}
  ZQIPropInfo* createPropInfo(const char* name) override {
    ZQIPropInfo* info = isInstanceFactory() ? static_cast<ZQIPropInfo*>(new TPropInfo<T, InstancePropInfo>)
                                            : static_cast<ZQIPropInfo*>(new TPropInfo<T, PropInfo>);
    info->asPropInfo()->setName(name, true);
    return info;
  }
};

// The base of a plug-in's class schema. The plug-in overrides, in slot order:
// the destructor, acceptsParent, acceptsChild, destroyObject, getDescription,
// createObject and getDefaultTimerPeriod. (A schema that overrides
// createObject hides RYClass::createObject(client, ...): call that one
// through an RYClass pointer.)
class SchemaDefinition : public RYClass {
 public:
  SchemaDefinition() = default;
  ~SchemaDefinition() override;

  virtual double getDefaultTimerPeriod() { return 1.0; }
  virtual double getDefaultTimeout() { return 10.0; }

  // Adds a property the object system defines itself: "TimerFcn" (callback,
  // ""), "TimerPeriod" (double >= 0.001, the schema's default timer period)
  // and "Timeout" (double >= 0 or Inf, the schema's default time-out). Other
  // names are refused with "Korvane:class:unknownGenericProperty".
  void addGenericProperty(PropertyFactory* factory, const char* name);
  // Adds a method the host defines itself ("GetToolbarName": returns the
  // class's description).
  void addGenericMethod(const char* name);
  const std::vector<std::string>& getGenericMethods() const { return genericMethods_; }

  const std::vector<std::unique_ptr<PropDefinition>>& getProperties() const { return props_; }
  // By name: exact, else ignoring case; null when absent.
  PropDefinition* findProperty(const char* name) const;

 private:
  friend class PropertyFactory;
  std::vector<std::unique_ptr<PropDefinition>> props_;
  std::vector<std::string> genericMethods_;
};

// ---- Property containers ---------------------------------------------------

// One property of one object. Lives as long as its container.
class Property {
 public:
  const std::string& getName() const { return def_->getName(); }
  const PropDefinition* getDefinition() const { return def_; }
  PropertyContainer* getContainer() const { return container_; }
  // The current value (custom get applied). Any thread.
  RYValue getValue() const;

 private:
  friend class PropertyContainer;
  Property(PropertyContainer* c, const PropDefinition* d) : container_(c), def_(d) {}
  PropertyContainer* container_;
  const PropDefinition* def_;
  RYValue value_;  // guarded by the container's mutex
};

// The per-object property store. Built for an object's RYInterface, whose
// class is a SchemaDefinition; starts with every property at its default
// (defaults are stored directly: custom set functions are not called).
//
// Threads: any thread may get and set; the container's lock guards only the
// stored values and is never held while checks, custom get/set functions or
// listeners run, so they may call back into the container or wait for other
// threads.
class PropertyContainer {
 public:
  explicit PropertyContainer(RYInterface* object);
  ~PropertyContainer();  // deletes its checks and listeners
  PropertyContainer(const PropertyContainer&) = delete;
  PropertyContainer& operator=(const PropertyContainer&) = delete;

  RYInterface* getInterface() const { return object_; }

  // The value of a property: its custom get function's result, else the
  // stored value; enumerations read as their text. Unknown names raise
  // "Korvane:property:unknown".
  RYValue getPropValue(const char* name) const;
  // Enumerations give their index; numbers truncated.
  int getPropValueAsInt(const char* name) const;
  double getPropValueAsDouble(const char* name) const;
  std::string getPropValueAsString(const char* name) const;

  // Sets a value (no read-only test: the engine writes read-only
  // properties). The value is checked against the kind, then every check
  // function runs in the order added, then the custom set function stores
  // it (else the container does); with `notify` the listeners are told. A
  // refusal leaves the property unchanged.
  void setPropValue(const char* name, const RYValue& value, bool notify = true);
  // Runs the property's check functions on `value` and stores nothing; a
  // refusal is raised as in setPropValue.
  void checkPropValue(const char* name, const RYValue& value);
  // setPropValue without the checks, for a value checkPropValue has passed:
  // checked against the kind, stored (custom set function or container),
  // listeners told when `notify`.
  void setCheckedPropValue(const char* name, const RYValue& value, bool notify = true);

  std::string getEnumString(const char* name, long long index) const;  // "" unknown
  int getEnumID(const char* name, const char* text) const;             // -1 unknown

  Property* getProperty(const char* name);  // null when absent
  bool hasProperty(const char* name) const;
  std::vector<std::string> getPropertyNames() const;

  // The container owns the check / listener.
  void addCheckFcn(const char* name, IPropCheckFcn* check);
  void addListener(const char* name, ZQIPropSetListener* listener);

  // Properties whose read-only mode is `mode` are read-only while the
  // property `property` of the `source` container (this one or another
  // object's) reads `value` (ignoring case). A trigger whose source object
  // is gone no longer applies; a mode without trigger is not read-only.
  void configureReadOnlyCheckFcn(PropertyContainer* source, const char* mode, const char* property,
                                 const char* value);
  // True when a user may not set the property now ("always", or a mode whose
  // trigger holds).
  bool isReadOnly(const char* name) const;

 private:
  void runChecks(const std::string& name, const RYValue& value);
  const Property* find(const char* name) const;
  Property* need(const char* name) const;
  struct Trigger {
    int mode;
    std::uint64_t source;
    std::string property, value;
  };
  RYInterface* object_;
  const SchemaDefinition* schema_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Property>> props_;
  std::vector<std::pair<std::string, std::unique_ptr<IPropCheckFcn>>> checks_;
  std::vector<std::pair<std::string, std::unique_ptr<ZQIPropSetListener>>> listeners_;
  std::vector<Trigger> triggers_;
};

// ---- Callback events -------------------------------------------------------

// The base of every event record. toStruct builds the record's 1-by-1 host
// structure (a new array) for the user's callback and the event log. The
// record is shared by the event queue and event logs and deleted when the
// last of them lets it go. A record queued with serviceEvent stays alive at
// least until the queuing thread queues its next event or ends (the host
// thread: or processes events outside any host call), so the thread may still
// enter it in an event log right after queuing it.
class MCallbackEventInfo {
 public:
  MCallbackEventInfo(const char* eventType, bool flag1, bool flag2)
      : type_(eventType ? eventType : ""), flag1_(flag1), flag2_(flag2) {}
  virtual ~MCallbackEventInfo() = default;
  virtual vkArray toStruct() = 0;
  // Told on the host thread when the callback of an event that carries this
  // record begins (see RYCallBegins). Not told for an event whose callback
  // never begins: an interrupt came first (the event waits to run again),
  // the event was dropped, or its property holds no callback.
  virtual void callbackBegins() {}

  const std::string& getEventType() const { return type_; }
  bool getFlag1() const { return flag1_; }
  bool getFlag2() const { return flag2_; }

  // Shared ownership (the object system's and the logs').
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release();

 private:
  std::string type_;
  bool flag1_, flag2_;
  std::atomic<int> refs_{0};
};

// One event for a callback property of an object. Construct it with new,
// then call serviceEvent once: the object system owns it from then on.
// The event holds the property, not its value: it runs whatever the
// property holds when it runs (nothing, once the property is cleared), so a
// user who replaces or clears a callback is obeyed by the events already
// queued. Only when the property's object no longer has its properties (it
// is being destroyed) does the event run the value the property held when
// the event was made.
// The two flags:
//   - `flag1` (at once): the event may be serviced at once on the host
//     thread (serviceEvent(true)); without it the event is always queued,
//     so a frequent event never runs nested inside the call that raised it;
//   - `flag2` (to the deleted): the callback also runs for an owner that is
//     being deleted but still exists; without it such an owner gets no
//     callback.
class MCallbackEvent {
 public:
  MCallbackEvent(Property* callback, RYInterface* owner, MCallbackEventInfo* info, const char* className,
                 bool flag1, bool flag2);
  ~MCallbackEvent();
  MCallbackEvent(const MCallbackEvent&) = delete;
  MCallbackEvent& operator=(const MCallbackEvent&) = delete;

  // Hands the event over. `onHostThread` true on the host thread runs the
  // callback at once when the event's first flag allows it; otherwise (or
  // on any other thread) the event is queued and runs when the host
  // processes events. An event raised while the callback of an earlier one
  // is being prepared on the host thread (it has not begun, see
  // RYCallBegins) is queued too, behind that one: callbacks begin in the
  // order their events were raised. One run at once whose callback did not
  // begin (an interrupt came first) is queued in its place among them. Any
  // thread.
  void serviceEvent(bool onHostThread);

  // Whether the callback property holds something callable: a callable or
  // the name of a registered host callback function. Any thread.
  static bool isExecutable(Property* callback);
  // Drops the queued events of an object (of one event type, or all with ""
  // or null), and on the host thread also those whose callbacks are being
  // prepared there and have not begun: they do not begin. Any thread.
  static void flushEvents(RYInterface* object, const char* eventType, bool flag);

  std::uint64_t getOwnerId() const { return owner_; }
  const std::string& getEventType() const { return type_; }

 private:
  friend class EventLoop;
  // Runs the callback; false when it did not begin (see RYCallNotBegun).
  [[nodiscard]] bool run();
  RYValue callback() const;
  // The callback property: its object and its name.
  std::pair<std::uint64_t, std::string> laneKey() const { return {propertyOwner_, property_}; }
  std::string property_;
  RYValue callback_;                // the value when made; see callback()
  std::uint64_t propertyOwner_;     // the object whose container holds the property
  std::uint64_t owner_;
  std::uint64_t serial_ = 0;        // order of raising (queued or run at once), set by the event loop
  MCallbackEventInfo* info_;
  std::string className_;
  std::string type_;
  bool flag1_, flag2_;
};

// ---- Timers ----------------------------------------------------------------

// Runs an object's "TimerFcn" every "TimerPeriod" seconds while started, on
// a grid of due times that starts one period after the start: each next
// firing is due one period after the one that was due, not after the time
// it fired, so a firing that comes late (behind a slow callback) makes the
// next no later and the lateness does not add up. Due times that passed
// entirely before the firing are skipped, never fired in a burst. A new
// "TimerPeriod" (from any thread) applies at once: the grid starts again,
// the next firing one new period after it was set, and a wait sleeping then
// wakes for it. Timer events run where the host processes events, before
// the next queued event. Destroying the owner stops the timer. Host thread.
class TimerEventManager {
 public:
  TimerEventManager(Property* timerFcn, Property* timerPeriod, RYInterface* owner, const char* className,
                    MCallbackEventInfo* info = nullptr);
  ~TimerEventManager();
  TimerEventManager(const TimerEventManager&) = delete;
  TimerEventManager& operator=(const TimerEventManager&) = delete;

  void start();  // (re)starts: first firing one period from now
  void stop();
  bool isRunning() const;

 private:
  friend class EventLoop;
  std::string fcnName_, periodName_;
  std::uint64_t owner_;
  std::string className_;
  MCallbackEventInfo* info_;
};

// ---- Host operations -------------------------------------------------------

namespace fcns {

enum WaitStatus { WAIT_COMPLETE = 0, WAIT_TIMEOUT = 1, WAIT_INTERRUPTED = 2, WAIT_INVALID_OBJECT = 3 };

// Processes host events and asks `complete` on the calling (host) thread
// until it is true (0), `timeoutSeconds` pass (1; +-Inf: no limit; NaN or
// negative: no waiting), the user interrupts (2; the interrupt state is
// cleared) or `object`, when given, is deleted (3). Each is asked between
// the events the wait runs too (see below). Off the host thread it refuses.
WaitStatus waitAndProcessEvents(IWaitCompleteFcn* complete, double timeoutSeconds, RYInterface* object);

// Event processing runs one event (or timer) at a time, in the order
// queued, and looks between them at what it is for: a pause at its end, a
// wait at its completion test, its object and its time-out, each at the
// interrupt state. So a callback slower than the events that call it delays
// them no longer than that callback runs; the events not yet run stay
// queued, in order, for the next call that processes events. The timers due
// fire before the next event, each once. A callback is not re-entered by
// its own queued events: while a callback property's function runs (a
// queued event's, a timer's or one run at once), the events and timer of
// that property wait, in order, and processing inside the callback runs
// only the others. A wait of a plug-in call that has given up (see
// kv::host::give_up_current_call; a wait's time-out or interrupt gives it
// up) runs no events or timers.
//
// The calls that process events nest when a callback calls one of them
// (pause, processEvents, a wait of a plug-in call), each level holding a
// callback's frames (C++ and Python's) on the host thread's stack. Past
// kMaxEventNesting levels of such calls, a call runs no events, timers or
// warnings: a pause just waits its time, processEvents returns 0, a wait
// still asks its completion test, object, interrupt and time-out. What it
// did not run stays queued, in order, for the levels above. So no backlog,
// however many callback properties it spans, nests deeper than that.
// The cap: a level takes a few kB of C stack in an optimised build and up to
// about 20 kB under AddressSanitizer, and two or three of Python's frames
// against its default recursion limit of 1000; 100 levels fit a thread's
// default 8 MB stack and leave Python most of its limit for the callbacks'
// own calls, in every build.
constexpr int kMaxEventNesting = 100;

// Processes events and timers for `seconds` (host thread): returns once
// they passed, at the latest when the callback running then returns, or
// when the user interrupts (the interrupt state stays set for the caller).
// Runs at least one queued event, however short the pause (none past the
// nesting cap).
void pause(double seconds);
// Runs the events queued so far, the due timers before each, stopping
// early when the user interrupts; returns how many events and timers ran
// (host thread).
int processEvents();
// Number of events waiting to run.
std::size_t pendingEvents();
// For the host's exit, which runs no more callbacks through the queue:
// drops every queued event and, from then on, each event as it is queued,
// and fires no more timers. The exit routines' waits would run them: the
// backlog, what the plug-ins' threads queue meanwhile and the timers due.
// Events serviced at once (serviceEvent(true)) still run. Returns how many
// events were queued.
std::size_t closeEventQueue();

// The host thread: the calling thread becomes it.
void bindHostThread();
bool isHostThread();
// Throws "Korvane:thread:notHostThread" off the host thread (binding the
// calling thread when none is bound yet).
void requireHostThread(const char* operation);

// Host callback functions named by text in callback properties. Built in:
// "opccallback" (prints the event type and the object's class).
void registerCallbackFunction(const std::string& name, std::shared_ptr<RYCallable> fn);
std::shared_ptr<RYCallable> findCallbackFunction(const std::string& name);

// The host's access to an object's properties and methods, as a user sees
// them: reading and writing go through the class's property infos; writing
// refuses read-only properties with "Korvane:property:readOnly".
RYValue getHostProperty(RYInterface* object, const char* name);
void setHostProperty(RYInterface* object, const char* name, const RYValue& value);
// Calls a method by name ("ryread"; a plain name "read" finds "ryread"); the
// first input is the object's handle. Unknown methods raise
// "Korvane:method:unknown". Returns the outputs (owned by the caller).
std::vector<vkArray> invokeHostMethod(RYInterface* object, const char* name, int maxOutputs,
                                      const std::vector<const vkArray_tag*>& args);

}  // namespace fcns

// ---- Template implementation -----------------------------------------------

// The container registered with the object; raises
// "Korvane:property:noContainer" when it has none.
PropertyContainer* requireContainer(RYInterface* object);

template <class T, class Base>
PropertyContainer* TPropInfo<T, Base>::containerOf(RYInterface* object) {
  if (void* o = object->getObject()) {
    if (PropertyContainer* c = static_cast<T*>(o)->getPropertyContainer()) return c;
  }
  return requireContainer(object);
}

template <class T, class Base>
RYValue TPropInfo<T, Base>::getValue(RYDatabaseClient*, RYInterface* object) {
  return containerOf(object)->getPropValue(this->getName().c_str());
}

template <class T, class Base>
void TPropInfo<T, Base>::setValue(RYDatabaseClient*, RYInterface* object, const RYValue& value) {
  containerOf(object)->setPropValue(this->getName().c_str(), value, true);
}

}  // namespace qelobjsys
