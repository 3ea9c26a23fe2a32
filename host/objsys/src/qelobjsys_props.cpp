// qelobjsys: property definitions, factories, schemas and containers.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal.h"
#include "qelobjsys.h"
#include "qelutil.h"

using kv::objsys::raise;
using kv::objsys::sameName;

namespace qelobjsys {

namespace {

// Returns the position of the first entry that sameName matches, or -1 for a null name or no
// match; the scan is linear.
int indexOf(const std::vector<std::string>& v, const char* name) {
  if (name == nullptr) return -1;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (sameName(v[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// Interns a name: a known name keeps its old position and a new one is appended. Nothing here
// removes entries, so an id stays valid once handed out; e.g. modes_ starts as {"never",
// "always"}, so the first addName(modes_, "x") returns 2 and every later call with "x" returns 2
// again.
int addName(std::vector<std::string>& v, const char* name) {
  const int i = indexOf(v, name);
  if (i >= 0) return i;
  v.emplace_back(name != nullptr ? name : "");
  return static_cast<int>(v.size() - 1);
}

// Formats bounds for error messages with up to 15 significant digits, so 0.001 prints as "0.001"
// rather than a long binary expansion, and INFINITY prints as "inf".
std::string number(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// False for NaN and both infinities as well as fractions: 3.0 is whole, 2.5 and INFINITY are not.
bool isWhole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// The entry of `list` named `name`: an exact match first, else one that
// differs only in case.
template <class T>
T* findNamed(const std::vector<std::unique_ptr<T>>& list, const char* name) {
  // Two passes, so an exact match wins over an earlier entry that only sameName matches.
  if (name == nullptr) return nullptr;
  for (const auto& p : list) {
    if (p->getName() == name) return p.get();
  }
  for (const auto& p : list) {
    if (sameName(p->getName(), name)) return p.get();
  }
  return nullptr;
}

}  // namespace

// ---- PropInfoManager -----------------------------------------------------------

PropInfoManager::PropInfoManager() : modes_{"never", "always"}, categories_{"plain", "callback"} {}

// Created once and never deleted, so the id tables stay readable from static destructors.
PropInfoManager* PropInfoManager::getInstance() {
  static PropInfoManager* m = new PropInfoManager;
  return m;
}

// Ids 0 and 1 are the constructor's "never" and "always"; setHostProperty and isReadOnly treat 0
// as writable and 1 as read-only, and any id added here as read-only only while one of its
// triggers holds.
int PropInfoManager::addReadOnlyValue(const char* mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  return addName(modes_, mode);
}
// Id 0 is "plain" and 1 is "callback"; createCallbackProperty sets category 1 directly.
int PropInfoManager::addCategoryValue(const char* category) {
  std::lock_guard<std::mutex> lock(mutex_);
  return addName(categories_, category);
}
// The type table starts empty; its ids are the typeNumber of createVkArrayProperty, which
// normalise turns back into a class name.
int PropInfoManager::addTypeValue(const char* className) {
  std::lock_guard<std::mutex> lock(mutex_);
  return addName(types_, className);
}
// Each lookup returns -1 for an unknown or null name rather than adding it.
int PropInfoManager::getReadOnlyID(const char* mode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return indexOf(modes_, mode);
}
int PropInfoManager::getCategoryID(const char* category) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return indexOf(categories_, category);
}
int PropInfoManager::getTypeID(const char* className) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return indexOf(types_, className);
}
// Out-of-range ids give an empty string, so a read-only message then ends without a mode name.
std::string PropInfoManager::getReadOnlyName(int mode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode >= 0 && mode < static_cast<int>(modes_.size()) ? modes_[mode] : "";
}
std::string PropInfoManager::getTypeName(int type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return type >= 0 && type < static_cast<int>(types_.size()) ? types_[type] : "";
}
// The key joins the three parts with "/", with null parts taken as empty: product "p", class "C",
// field "F" give "p/C/F".
void PropInfoManager::hideField(const char* product, const char* className, const char* field) {
  std::lock_guard<std::mutex> lock(mutex_);
  addName(hidden_, (std::string(product ? product : "") + "/" + (className ? className : "") + "/" + (field ? field : "")).c_str());
}
bool PropInfoManager::isFieldHidden(const char* product, const char* className, const char* field) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return indexOf(hidden_, (std::string(product ? product : "") + "/" + (className ? className : "") + "/" + (field ? field : "")).c_str()) >= 0;
}

// ---- PropDefinition --------------------------------------------------------------

std::string PropDefinition::enumText(long long index) const {
  // Returns the first entry with that index, or "" when none has it; normalise relies on the "" to
  // refuse numbers that name no value.
  for (const auto& e : enums_) {
    if (e.second == index) return e.first;
  }
  return "";
}

int PropDefinition::enumIndex(const char* text) const {
  if (text == nullptr) return -1;
  for (const auto& e : enums_) {
    if (sameName(e.first, text)) return e.second;
  }
  return -1;
}

// Returns the canonical form of a value for this property or raises; it validates defaults in
// addProperty, the values that checks see, and the values that get stored.
RYValue PropDefinition::normalise(const RYValue& v) const {
  const std::string& n = name_;
  switch (kind_) {
    case PropKind::Double:
    case PropKind::Int:
    case PropKind::ZeroPosInt:
    case PropKind::ZeroInfPosInt: {
      if (!v.isNumber()) raise("Korvane:property:invalidValue", n + " must be a numeric scalar.");
      const double d = v.asDouble();
      // NaN is refused first because every comparison with NaN is false, so it would pass the
      // range tests below.
      if (std::isnan(d)) raise("Korvane:property:invalidValue", n + " must not be NaN.");
      if (kind_ == PropKind::Double) {
        // Both bounds are inclusive: with min 0.001 and max INFINITY, 0.001 and Inf pass and 0
        // raises outOfRange.
        if (d < min_ || d > max_) {
          raise("Korvane:property:outOfRange", n + " must be between " + number(min_) + " and " + number(max_) + ".");
        }
        return RYValue(d);
      }
      // Inf is accepted before isWhole, which would refuse it; -Inf still fails as not whole.
      if (kind_ == PropKind::ZeroInfPosInt && d == INFINITY) return RYValue(d);
      if (!isWhole(d)) raise("Korvane:property:invalidValue", n + " must be a whole number.");
      // Only Int uses the definition's bounds. The two non-negative kinds check against 0 and Inf,
      // so with Int bounds 1..10 an 11 gives "must be between 1 and 10.", while -1 for ZeroPosInt
      // gives "must be zero or a positive whole number.".
      const double lo = kind_ == PropKind::Int ? min_ : 0.0;
      const double hi = kind_ == PropKind::Int ? max_ : INFINITY;
      if (d < lo || d > hi) {
        raise("Korvane:property:outOfRange",
              kind_ == PropKind::Int ? n + " must be between " + number(lo) + " and " + number(hi) + "."
                                     : n + " must be zero or a positive whole number" +
                                           (kind_ == PropKind::ZeroInfPosInt ? std::string(", or Inf.") : "."));
      }
      return RYValue(d);
    }
    case PropKind::String:
      // An empty value is stored as the empty string, not kept empty.
      if (v.isEmpty()) return RYValue("");
      if (v.kind() != RYValue::Kind::String) raise("Korvane:property:invalidValue", n + " must be a string.");
      return v;
    case PropKind::Enum: {
      int index = -1;
      // Text is matched against the value names and a whole number must be an existing index;
      // either way the index is stored. With values ("on", 1) and ("off", 0), "off" gives 0, 1
      // gives 1, and 2 raises listing "{on | off}".
      if (v.kind() == RYValue::Kind::String) {
        index = enumIndex(v.asString().c_str());
      } else if (v.isNumber() && isWhole(v.asDouble()) && !enumText(v.asInt()).empty()) {
        index = static_cast<int>(v.asInt());
      }
      if (index < 0) {
        std::string all;
        for (const auto& e : enums_) all += (all.empty() ? "" : " | ") + e.first;
        raise("Korvane:property:invalidEnum",
              v.toDisplayString() + " is not a valid value for " + n + ". Valid values are: {" + all + "}.");
      }
      return RYValue(index);
    }
    case PropKind::Callback:
      // An empty value becomes "" as for strings; otherwise a name or a callable is kept as given.
      if (v.isEmpty()) return RYValue("");
      if (v.kind() != RYValue::Kind::String && v.kind() != RYValue::Kind::Callable) {
        raise("Korvane:property:invalidValue", n + " must be a function name or a callable.");
      }
      return v;
    case PropKind::VkArray: {
      if (v.kind() == RYValue::Kind::Callable) raise("Korvane:property:invalidValue", n + " cannot hold a callable.");
      if (v.isEmpty()) return v;
      // A non-array value is converted to an array here, so the stored value is always an array or
      // empty.
      RYValue a = v.kind() == RYValue::Kind::Array ? v : RYValue::adoptArray(v.toArray());
      // A negative type_ or an empty array skips the type test.
      if (type_ >= 0 && !vkIsEmpty(a.array())) {
        std::vector<std::uint64_t> ids;
        const std::string want = PropInfoManager::getInstance()->getTypeName(type_);
        const std::string cls = vkGetClassName(a.array());
        // The array must read as handles, and its class must equal the wanted type name or end
        // with "." plus that name: for "Axis", "pkg.Axis" fits while "pkg.MyAxis" does not, since
        // the character before the match is not a dot.
        const bool fits = ryx::readHandleArray(a.array(), ids) &&
                          (sameName(cls, want) ||
                           (cls.size() > want.size() && sameName(cls.substr(cls.size() - want.size()), want) &&
                            cls[cls.size() - want.size() - 1] == '.'));
        if (!fits) raise("Korvane:property:invalidValue", n + " must hold " + want + " objects.");
      }
      return a;
    }
  }
  // Reached only for a kind_ outside the cases above; the value then passes unchanged.
  return v;
}

// ---- PropertyFactory ---------------------------------------------------------------

PropertyFactory::PropertyFactory(SchemaDefinition* schema, const char* name)
    : schema_(schema), name_(name != nullptr ? name : "") {}

// Definitions that were made but never added are still in pending_ and are freed with the factory.
PropertyFactory::~PropertyFactory() = default;

// Each call allocates a new info object; addProperty hands it to the definition, which owns it.
ZQIPropInfo* PropertyFactory::createPropInfo(const char* name) {
  auto* info = new TPropInfo<IPropertyClient, PropInfo>;
  info->setName(name, true);
  return info;
}

// The factory owns the new definition until addProperty moves it into the schema; the returned
// pointer stays valid across that move.
PropDefinition* PropertyFactory::make(const char* name, PropKind kind) {
  pending_.emplace_back(new PropDefinition(name != nullptr ? name : "", kind));
  return pending_.back().get();
}

// The default is not checked here; addProperty normalises it, so createDoubleProperty("X", 0, 1,
// 2) raises only when it is added.
PropDefinition* PropertyFactory::createDoubleProperty(const char* name, double min, double max, double def) {
  PropDefinition* p = make(name, PropKind::Double);
  p->min_ = min;
  p->max_ = max;
  p->default_ = RYValue(def);
  return p;
}

PropDefinition* PropertyFactory::createIntProperty(const char* name, double min, double max, double def) {
  PropDefinition* p = make(name, PropKind::Int);
  p->min_ = min;
  p->max_ = max;
  p->default_ = RYValue(def);
  return p;
}

// min_ is left as is because normalise uses 0 and Inf for this kind rather than the stored bounds.
PropDefinition* PropertyFactory::createZeroPosIntProperty(const char* name, double def) {
  PropDefinition* p = make(name, PropKind::ZeroPosInt);
  p->max_ = INFINITY;
  p->default_ = RYValue(def);
  return p;
}

PropDefinition* PropertyFactory::createZeroInfPosIntProperty(const char* name, double def) {
  PropDefinition* p = make(name, PropKind::ZeroInfPosInt);
  p->max_ = INFINITY;
  p->default_ = RYValue(def);
  return p;
}

// This default is not normalised by addProperty, so it is not tested against the type.
PropDefinition* PropertyFactory::createVkArrayProperty(const char* name, const vkArray_tag* def, int typeNumber) {
  PropDefinition* p = make(name, PropKind::VkArray);
  p->type_ = typeNumber;
  p->default_ = RYValue::fromArray(def);
  return p;
}

PropDefinition* PropertyFactory::createStringProperty(const char* name, const char* def) {
  PropDefinition* p = make(name, PropKind::String);
  p->default_ = RYValue(def != nullptr ? def : "");
  return p;
}

// The first value's index is also the default.
PropDefinition* PropertyFactory::createEnumProperty(const char* name, const char* first, int index) {
  PropDefinition* p = make(name, PropKind::Enum);
  p->enums_.emplace_back(first != nullptr ? first : "", index);
  p->default_ = RYValue(index);
  return p;
}

PropDefinition* PropertyFactory::createCallbackProperty(const char* name, const char* def) {
  PropDefinition* p = make(name, PropKind::Callback);
  // Category 1 is "callback" in PropInfoManager's initial table.
  p->category_ = 1;
  p->default_ = RYValue(def != nullptr ? def : "");
  return p;
}

// Duplicate names or indexes are not refused; enumText and enumIndex then use the first match.
void PropertyFactory::addEnumValue(PropDefinition* prop, const char* value, int index) {
  if (prop != nullptr && value != nullptr) prop->enums_.emplace_back(value, index);
}

// The mode id is not range-checked here; the string overload below refuses unknown names.
void PropertyFactory::setPropReadOnly(PropDefinition* prop, int mode) {
  if (prop != nullptr) prop->readOnly_ = mode;
}

void PropertyFactory::setPropReadOnly(PropDefinition* prop, const char* mode) {
  const int id = PropInfoManager::getInstance()->getReadOnlyID(mode);
  if (id < 0) raise("Korvane:property:unknownReadOnlyMode", std::string("Unknown read-only mode '") + (mode ? mode : "") + "'.");
  setPropReadOnly(prop, id);
}

void PropertyFactory::setPropCategory(PropDefinition* prop, int category) {
  if (prop != nullptr) prop->category_ = category;
}

// The definition takes ownership and deletes any getter it had.
void PropertyFactory::setCustomGetFcn(PropDefinition* prop, IGetFcn* fcn) {
  if (prop != nullptr) prop->get_.reset(fcn);
}

void PropertyFactory::setCustomSetFcn(PropDefinition* prop, ISetFcn* fcn) {
  if (prop != nullptr) prop->set_.reset(fcn);
}

// Every refusal raises before the move, leaving the definition in pending_. Adding the same
// pointer twice raises unknownProperty, because the first add removed it from pending_.
void PropertyFactory::addProperty(PropDefinition* prop, bool hidden) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [prop](const auto& p) { return p.get() == prop; });
  if (it == pending_.end()) raise("Korvane:class:unknownProperty", "The property was not made by this factory or was added already.");
  if (schema_->findProperty(prop->getName().c_str()) != nullptr) {
    raise("Korvane:class:duplicateProperty", "Property '" + prop->getName() + "' is defined twice.");
  }
  // The default must itself be a valid value of the property.
  if (prop->kind_ != PropKind::VkArray) prop->default_ = prop->normalise(prop->default_);
  prop->hidden_ = hidden;
  prop->info_.reset(createPropInfo(prop->getName().c_str()));
  schema_->props_.push_back(std::move(*it));
  pending_.erase(it);
}

// ---- SchemaDefinition ----------------------------------------------------------

SchemaDefinition::~SchemaDefinition() = default;

PropDefinition* SchemaDefinition::findProperty(const char* name) const { return findNamed(props_, name); }

// Only three names are known, compared exactly. TimerPeriod is flagged so that changing it rearms
// timers, and its default must be at least 0.001 or addProperty raises.
void SchemaDefinition::addGenericProperty(PropertyFactory* factory, const char* name) {
  const std::string n = name != nullptr ? name : "";
  PropDefinition* p = nullptr;
  if (n == "TimerFcn") {
    p = factory->createCallbackProperty("TimerFcn", "");
  } else if (n == "TimerPeriod") {
    p = factory->createDoubleProperty("TimerPeriod", 0.001, INFINITY, getDefaultTimerPeriod());
    p->timerPeriod_ = true;
  } else if (n == "Timeout") {
    p = factory->createDoubleProperty("Timeout", 0.0, INFINITY, getDefaultTimeout());
  } else {
    raise("Korvane:class:unknownGenericProperty", "There is no generic property '" + n + "'.");
  }
  factory->addProperty(p, false);
}

// invokeHostMethod answers these names with the schema's description when the class has no real
// method of that name.
void SchemaDefinition::addGenericMethod(const char* name) {
  if (name != nullptr) genericMethods_.emplace_back(name);
}

// ---- Property and PropertyContainer -------------------------------------------

RYValue Property::getValue() const { return container_->getPropValue(def_->getName().c_str()); }

// The slot holds whatever the PropertyContainer constructor registered; no container raises
// instead of returning null.
PropertyContainer* requireContainer(RYInterface* object) {
  auto* c = static_cast<PropertyContainer*>(object->getPropertyContainerSlot());
  if (c == nullptr) raise("Korvane:property:noContainer", "The object has no properties.");
  return c;
}

// Properties are copied from the schema with their defaults at construction, so properties added
// to the schema later do not appear in existing containers.
PropertyContainer::PropertyContainer(RYInterface* object)
    : object_(object), schema_(dynamic_cast<const SchemaDefinition*>(object ? object->getClass() : nullptr)) {
  if (schema_ == nullptr) raise("Korvane:property:noSchema", "A property container needs an object of a schema class.");
  for (const auto& def : schema_->getProperties()) {
    std::unique_ptr<Property> p(new Property(this, def.get()));
    p->value_ = def->getDefault();
    props_.push_back(std::move(p));
  }
  object_->setPropertyContainerSlot(this);
}

// Clears the slot only if it still points here, so a container registered later for the same
// object stays hooked up.
PropertyContainer::~PropertyContainer() {
  if (object_ != nullptr && object_->getPropertyContainerSlot() == this) object_->setPropertyContainerSlot(nullptr);
}

const Property* PropertyContainer::find(const char* name) const { return findNamed(props_, name); }

// Raises for an unknown name; the const_cast lets const lookups hand back a property the setters
// modify.
Property* PropertyContainer::need(const char* name) const {
  const Property* p = find(name);
  if (p == nullptr) {
    raise("Korvane:property:unknown", std::string("There is no property '") + (name ? name : "") + "' in class '" +
                                          schema_->getName() + "'.");
  }
  return const_cast<Property*>(p);
}

// Unlike need, returns null for an unknown name.
Property* PropertyContainer::getProperty(const char* name) { return const_cast<Property*>(find(name)); }
bool PropertyContainer::hasProperty(const char* name) const { return find(name) != nullptr; }

std::vector<std::string> PropertyContainer::getPropertyNames() const {
  std::vector<std::string> names;
  for (const auto& p : props_) names.push_back(p->getName());
  return names;
}

// A custom getter replaces the stored value and runs without the lock; a stored copy is taken
// under the lock. Enum indexes come back as text: with ("on", 1), a stored 1 reads as "on".
RYValue PropertyContainer::getPropValue(const char* name) const {
  const Property* p = need(name);
  const PropDefinition* def = p->def_;
  RYValue v;
  if (IGetFcn* get = def->getCustomGetFcn()) {
    v = get->get(object_);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    v = p->value_;
  }
  if (def->getKind() == PropKind::Enum && v.isNumber()) return RYValue(def->enumText(v.asInt()));
  return v;
}

// An enum round-trips through its text back to the index. Other values are clamped to int: 5e9
// gives 2147483647.
int PropertyContainer::getPropValueAsInt(const char* name) const {
  const Property* p = need(name);
  RYValue v = getPropValue(name);
  if (p->def_->getKind() == PropKind::Enum) return p->def_->enumIndex(v.asString().c_str());
  const long long i = v.asInt();
  return static_cast<int>(std::clamp<long long>(i, INT32_MIN, INT32_MAX));
}

double PropertyContainer::getPropValueAsDouble(const char* name) const {
  const Property* p = need(name);
  if (p->def_->getKind() == PropKind::Enum) return getPropValueAsInt(name);
  return getPropValue(name).asDouble();
}

// Any value that is not a string gives "".
std::string PropertyContainer::getPropValueAsString(const char* name) const {
  RYValue v = getPropValue(name);
  return v.kind() == RYValue::Kind::String ? v.asString() : std::string();
}

// Only checks registered under the canonical name run, in registration order; the first refusal
// stops the rest.
void PropertyContainer::runChecks(const std::string& pname, const RYValue& v) {
  // A snapshot: the lock is not held while plug-in code runs.
  std::vector<IPropCheckFcn*> checks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : checks_) {
      if (c.first == pname) checks.push_back(c.second.get());
    }
  }
  for (IPropCheckFcn* c : checks) {
    try {
      c->check(object_, pname.c_str(), v);
    } catch (const qelutil::QLException& e) {
      // A check that refuses by throwing refuses with its identifier as a
      // host error, like one that raises.
      raise(e.getIdentifier(), e.getMessage());
    }
  }
}

// Runs the checks on the normalised value without storing it; setHostProperty does this before
// reading the read-only trigger and then stores with setCheckedPropValue.
void PropertyContainer::checkPropValue(const char* name, const RYValue& value) {
  const PropDefinition* def = need(name)->def_;
  runChecks(def->getName(), def->normalise(value));
}

// The value is normalised twice, once for the checks and once again when stored.
void PropertyContainer::setPropValue(const char* name, const RYValue& value, bool notify) {
  const PropDefinition* def = need(name)->def_;
  runChecks(def->getName(), def->normalise(value));
  setCheckedPropValue(name, value, notify);
}

// Skips the checks. Listeners are collected under the lock before the store and are called after
// it, outside the lock.
void PropertyContainer::setCheckedPropValue(const char* name, const RYValue& value, bool notify) {
  Property* p = need(name);
  const PropDefinition* def = p->def_;
  const RYValue v = def->normalise(value);
  const std::string& pname = def->getName();
  std::vector<ZQIPropSetListener*> listeners;
  if (notify) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : listeners_) {
      if (l.first == pname) listeners.push_back(l.second.get());
    }
  }
  // A period that changes applies at once; setting the one it has changes
  // nothing, so that a script setting it often does not keep putting off
  // the next firing.
  bool newPeriod = false;
  // A custom setter replaces storage, so newPeriod stays false and no rearm happens through it.
  if (ISetFcn* set = def->getCustomSetFcn()) {
    set->set(object_, pname.c_str(), v);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changing TimerPeriod from 1 to 0.5 rearms the timers; setting 0.5 while it is already 0.5
    // does not.
    newPeriod = def->isTimerPeriod() && p->value_.asDouble() != v.asDouble();
    p->value_ = v;
  }
  if (newPeriod && object_ != nullptr) kv::objsys::rearmTimers(object_->getId(), pname, v.asDouble());
  // Listeners get the normalised value, e.g. an enum's index rather than its text.
  for (ZQIPropSetListener* l : listeners) l->propertySet(pname.c_str(), v);
}

std::string PropertyContainer::getEnumString(const char* name, long long index) const {
  return need(name)->def_->enumText(index);
}

int PropertyContainer::getEnumID(const char* name, const char* text) const { return need(name)->def_->enumIndex(text); }

// The check is taken over before the name is looked up, so if need raises the check is deleted and
// the caller loses it.
void PropertyContainer::addCheckFcn(const char* name, IPropCheckFcn* check) {
  std::unique_ptr<IPropCheckFcn> owned(check);
  Property* p = need(name);
  std::lock_guard<std::mutex> lock(mutex_);
  checks_.emplace_back(p->getName(), std::move(owned));
}

// Ownership passes in the same way as for checks: an unknown name deletes the listener.
void PropertyContainer::addListener(const char* name, ZQIPropSetListener* listener) {
  std::unique_ptr<ZQIPropSetListener> owned(listener);
  Property* p = need(name);
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.emplace_back(p->getName(), std::move(owned));
}

// The trigger records the source by id, not by pointer, and the property name as given. A null
// source means this container, and the property must exist on the source or need raises.
void PropertyContainer::configureReadOnlyCheckFcn(PropertyContainer* source, const char* mode, const char* property,
                                                  const char* value) {
  const int id = PropInfoManager::getInstance()->getReadOnlyID(mode);
  if (id < 0) raise("Korvane:property:unknownReadOnlyMode", std::string("Unknown read-only mode '") + (mode ? mode : "") + "'.");
  if (source == nullptr) source = this;
  source->need(property);
  std::lock_guard<std::mutex> lock(mutex_);
  triggers_.push_back(Trigger{id, source->object_->getId(), property, value != nullptr ? value : ""});
}

// Modes 0 and 1 are fixed. Any other mode is read-only while any trigger of that mode has a live
// source whose property reads as the trigger's text, so deleting the source makes the property
// writable again.
bool PropertyContainer::isReadOnly(const char* name) const {
  const int mode = need(name)->def_->getReadOnlyMode();
  if (mode == 0) return false;
  if (mode == 1) return true;
  std::vector<Trigger> triggers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    triggers = triggers_;
  }
  for (const Trigger& t : triggers) {
    if (t.mode != mode) continue;
    RYInterface* src = RYInterface::fromId(t.source);
    if (src == nullptr || !src->isValid() || src->getPropertyContainerSlot() == nullptr) continue;
    auto* c = static_cast<PropertyContainer*>(src->getPropertyContainerSlot());
    const RYValue v = c->getPropValue(t.property.c_str());
    if (v.kind() == RYValue::Kind::String && sameName(v.asString(), t.value)) return true;
  }
  return false;
}

}  // namespace qelobjsys
