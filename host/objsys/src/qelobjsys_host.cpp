// qelobjsys: products and their classes, and the host's access to objects'
// properties and methods.
#include <algorithm>
#include <map>
#include <set>

#include "internal.h"
#include "qelobjsys.h"

using kv::objsys::raise;
using kv::objsys::sameName;

namespace qelobjsys {

namespace {

// The class of product nodes: accepts any child, creates nothing itself.
class ApplicationNodeClass : public SchemaDefinition {
 public:
  ApplicationNodeClass() { setName("application"); }
  bool acceptsChild(RYClass*) override { return true; }
  RYInterface* createObject(RYInterface*, int, const vkArray_tag* const*) override { return nullptr; }
};

struct Products {
  ApplicationNodeClass nodeClass;
  std::map<std::string, std::unique_ptr<ProductApplication>> apps;
  std::vector<std::pair<std::string, std::unique_ptr<SchemaDefinition>>> classes;
  // Classes removed with their product while objects of theirs wait for
  // their destruction (a call still holds them): the objects' destruction
  // runs the class's code, so each is freed with the last of its objects.
  std::vector<std::unique_ptr<SchemaDefinition>> retired;
};

bool hasObjects(const RYClass* cls) {
  for (RYInterface* o : RYInterface::liveObjects()) {
    if (o->getClass() == cls) return true;
  }
  return false;
}

Products& products() {
  static Products* p = new Products;  // outlives every static destructor
  return *p;
}

}  // namespace

ApplicationManager* ApplicationManager::getInstance() {
  static ApplicationManager* m = new ApplicationManager;
  kv::objsys::bindHostThreadIfUnbound();  // its first user is the host thread
  return m;
}

ProductApplication* ApplicationManager::addProductApplication(const char* key) {
  fcns::requireHostThread("addProductApplication");
  const std::string k = key != nullptr ? key : "";
  auto& apps = products().apps;
  auto it = apps.find(k);
  if (it != apps.end()) return it->second.get();
  auto app = std::make_unique<ProductApplication>();
  app->key_ = k;
  app->node_ = new RYInterface(app.get(), &products().nodeClass);
  ProductApplication* raw = app.get();
  apps[k] = std::move(app);
  return raw;
}

ProductApplication* ApplicationManager::getProductApplication(const char* key) {
  auto& apps = products().apps;
  auto it = apps.find(key != nullptr ? key : "");
  return it == apps.end() ? nullptr : it->second.get();
}

void ApplicationManager::removeProductApplication(const char* key) {
  fcns::requireHostThread("removeProductApplication");
  const std::string k = key != nullptr ? key : "";
  Products& p = products();
  std::exception_ptr failure;
  auto it = p.apps.find(k);
  if (it != p.apps.end()) {
    try {
      it->second->node_->destroy(RYDatabaseClient::getInternalClient());
    } catch (...) {
      failure = std::current_exception();
    }
    p.apps.erase(it);
  }
  // Objects of the product's classes that live elsewhere: destroy each from
  // its topmost ancestor of the product, until none is left. One that
  // outlives its destroy is being destroyed already (the removal runs from a
  // callback of its destruction): the destruction under way finishes it.
  std::set<std::uint64_t> underWay;
  const auto ofProduct = [&k, &underWay](const RYInterface* o) {
    return o->getClass() != nullptr && o->getClass()->getProduct() == k && underWay.count(o->getId()) == 0;
  };
  for (;;) {
    RYInterface* top = nullptr;
    for (RYInterface* o : RYInterface::liveObjects()) {
      if (ofProduct(o)) {
        top = o;
        break;
      }
    }
    if (top == nullptr) break;
    while (top->getParent() != nullptr && ofProduct(top->getParent())) top = top->getParent();
    const std::uint64_t id = top->getId();
    try {
      top->destroy(RYDatabaseClient::getInternalClient());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (RYInterface::fromId(id) != nullptr) underWay.insert(id);
  }
  // The classes leave the product now; one whose objects still wait for
  // their destruction lives on until they are gone.
  for (auto& c : p.classes) {
    if (c.first == k && hasObjects(c.second.get())) p.retired.push_back(std::move(c.second));
  }
  p.classes.erase(std::remove_if(p.classes.begin(), p.classes.end(),
                                 [&k](const auto& c) { return c.first == k || c.second == nullptr; }),
                  p.classes.end());
  if (failure) std::rethrow_exception(failure);
}

bool ApplicationManager::isProductClass(const char* key, const char* className) {
  for (const auto& c : products().classes) {
    if (c.first == (key ? key : "") && sameName(c.second->getName(), className ? className : "")) return true;
  }
  return false;
}

void ApplicationManager::addProductClass(const char* key, SchemaDefinition* schema) {
  fcns::requireHostThread("addProductClass");
  std::unique_ptr<SchemaDefinition> owned(schema);
  if (schema == nullptr) return;
  if (isProductClass(key, schema->getName().c_str())) {
    owned.release();  // still the caller's
    raise("Korvane:class:duplicate", "Class '" + schema->getName() + "' is already registered.");
  }
  addProductApplication(key);
  schema->setProduct(key != nullptr ? key : "");
  products().classes.emplace_back(key != nullptr ? key : "", std::move(owned));
}

SchemaDefinition* ApplicationManager::findClass(const char* hostClassName) {
  for (const auto& c : products().classes) {
    if (sameName(ryx::hostClassName(c.second.get()), hostClassName ? hostClassName : "")) return c.second.get();
  }
  return nullptr;
}

// ---- Host access ------------------------------------------------------------------

namespace fcns {

namespace {

RYInterface* live(RYInterface* object) {
  requireHostThread("object access");
  if (object == nullptr || !object->isValid()) raise("Korvane:object:deleted", "The object has been deleted.");
  return object;
}

PropDefinition* definition(RYInterface* object, const char* name) {
  auto* schema = dynamic_cast<SchemaDefinition*>(object->getClass());
  PropDefinition* def = schema != nullptr ? schema->findProperty(name) : nullptr;
  if (def == nullptr) {
    raise("Korvane:property:unknown", std::string("There is no property '") + (name ? name : "") + "' in class '" +
                                          (object->getClass() ? object->getClass()->getName() : "") + "'.");
  }
  return def;
}

}  // namespace

RYValue getHostProperty(RYInterface* object, const char* name) {
  live(object);
  PropDefinition* def = definition(object, name);
  RYCallGuard guard(object);
  kv::objsys::PluginCall call(object->getClass());
  return def->getPropInfo()->getValue(RYDatabaseClient::getUserClient(), object);
}

void setHostProperty(RYInterface* object, const char* name, const RYValue& value) {
  live(object);
  PropDefinition* def = definition(object, name);
  RYCallGuard guard(object);
  kv::objsys::PluginCall call(object->getClass());
  PropertyContainer* c = requireContainer(object);
  const char* pname = def->getName().c_str();
  const int mode = def->getReadOnlyMode();
  if (mode == 1) raise("Korvane:property:readOnly", "Property '" + def->getName() + "' is read-only.");
  if (mode == 0) {
    def->getPropInfo()->setValue(RYDatabaseClient::getUserClient(), object, value);
    return;
  }
  // A property that is read-only in a mode: the object's own checks run
  // first (their refusal is the one the user gets), and the mode's trigger
  // is read after them, once; the value the checks passed is then stored
  // or refused by that one reading.
  c->checkPropValue(pname, value);
  if (c->isReadOnly(pname))
    raise("Korvane:property:readOnly", "Property '" + def->getName() + "' is read-only " +
                                           PropInfoManager::getInstance()->getReadOnlyName(mode) + ".");
  c->setCheckedPropValue(pname, value);
}

std::vector<vkArray> invokeHostMethod(RYInterface* object, const char* name, int maxOutputs,
                                      const std::vector<const vkArray_tag*>& args) {
  live(object);
  RYClass* cls = object->getClass();
  const std::string n = name != nullptr ? name : "";
  RYMethodInfo* m = cls->findMethod(n.c_str());
  if (m == nullptr && n.compare(0, 2, "ry") != 0) m = cls->findMethod(("ry" + n).c_str());
  if (m == nullptr) {
    auto* schema = dynamic_cast<SchemaDefinition*>(cls);
    if (schema != nullptr) {
      for (const std::string& g : schema->getGenericMethods()) {
        if (sameName(g, n)) return {vkCreateString(schema->getDescription())};
      }
    }
    raise("Korvane:method:unknown", "There is no method '" + n + "' for class '" + cls->getName() + "'.");
  }
  struct Owned {
    vkArray a;
    ~Owned() { vkDestroyArray(a); }
  } self{ryx::createHandleArray({object})};
  std::vector<const vkArray_tag*> inputs{self.a};
  inputs.insert(inputs.end(), args.begin(), args.end());
  const int room = std::clamp(maxOutputs, 0, 1024);  // as invokeMethodE
  std::vector<vkArray> outs(static_cast<std::size_t>(room) + 1, nullptr);
  const int got = m->invokeMethodE(room, outs.data(), static_cast<int>(inputs.size()), inputs.data());
  outs.resize(static_cast<std::size_t>(got));
  return outs;
}

}  // namespace fcns

}  // namespace qelobjsys

namespace kv::objsys {

void releaseRetiredClass(const RYClass* cls) {
  auto& retired = qelobjsys::products().retired;
  if (retired.empty() || cls == nullptr) return;
  auto it = std::find_if(retired.begin(), retired.end(), [cls](const auto& c) { return c.get() == cls; });
  if (it == retired.end() || qelobjsys::hasObjects(cls)) return;
  std::unique_ptr<qelobjsys::SchemaDefinition> gone = std::move(*it);
  retired.erase(it);
}

}  // namespace kv::objsys
