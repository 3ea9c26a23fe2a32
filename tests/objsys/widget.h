// A small host class for the object-system tests: "widget" objects of the
// product "kvtest", with one property of every kind, checks, custom get/set,
// a listener, read-only triggers, a timer and methods with several
// signatures. Widgets nest (a widget accepts widget children).
#pragma once

#include <atomic>
#include <cctype>
#include <cmath>
#include <string>

#include "qelobjsys.h"
#include "qelutil.h"
#include "qelzek.h"
#include "ryx.h"

namespace kvtest {

using qelobjsys::PropertyContainer;

class IWidget : public qelobjsys::IPropertyClient {
 public:
  void setPropertyContainer(PropertyContainer* c) override { container_ = c; }
  PropertyContainer* getPropertyContainer() override { return container_; }

 protected:
  PropertyContainer* container_ = nullptr;
};

class Widget;

// Counters the tests read.
struct Stats {
  std::atomic<int> destroyed{0};
  std::atomic<int> listened{0};
  std::atomic<int> lastSignature{-1};
  std::atomic<double> lastListened{0};
};
inline Stats& stats() {
  static Stats s;
  return s;
}

// The record of a widget event: a number and the time it was made.
class WidgetEventInfo : public qelobjsys::MCallbackEventInfo {
 public:
  WidgetEventInfo(const char* type, double n) : MCallbackEventInfo(type, false, false), n_(n) { ++live(); }
  ~WidgetEventInfo() override { --live(); }
  void callbackBegins() override { ++begun(); }
  vkArray toStruct() override {
    const char* fields[] = {"Number"};
    vkArray s = vkCreateStructMatrix(1, 1, 1, fields);
    vkSetFieldByNumber(s, 0, 0, vkCreateDoubleScalar(n_));
    return s;
  }
  static std::atomic<int>& live() {
    static std::atomic<int> n{0};
    return n;
  }
  // Callbacks begun for the records of all widgets (host thread).
  static int& begun() {
    static int n = 0;
    return n;
  }

 private:
  double n_;
};

class Widget : public IWidget {
 public:
  Widget() = default;
  void setSelf(RYInterface* self) { self_ = self; }
  ~Widget() override {
    qelobjsys::MCallbackEvent::flushEvents(self_, "", false);
    delete timer_;
    delete container_;
    ++stats().destroyed;
  }
  RYInterface* self() const { return self_; }
  qelzek::MEventInfoLog& log() { return log_; }

  // Queues an event on "DataFcn" (from any thread); `onHostThread` asks for
  // it to run at once, which the event's flags (at once, to the deleted)
  // allow or not.
  void queueEvent(double n, bool onHostThread = false, bool atOnce = true, bool toDeleted = false) {
    auto* info = new WidgetEventInfo("Data", n);
    auto* ev =
        new qelobjsys::MCallbackEvent(container_->getProperty("DataFcn"), self_, info, "widget", atOnce, toDeleted);
    ev->serviceEvent(onHostThread);
    log_.append(info);  // the queuing thread may still log the record
  }
  void startTimer() {
    if (timer_ == nullptr) {
      timer_ = new qelobjsys::TimerEventManager(container_->getProperty("TimerFcn"),
                                                container_->getProperty("TimerPeriod"), self_, "widget");
    }
    timer_->start();
  }
  void stopTimer() {
    if (timer_ != nullptr) timer_->stop();
  }

  int doubled = 0;  // behind "Doubled"

 private:
  RYInterface* self_ = nullptr;
  qelobjsys::TimerEventManager* timer_ = nullptr;
  qelzek::MEventInfoLog log_{3};
};

inline Widget* widgetOf(RYInterface* o) { return static_cast<Widget*>(static_cast<IWidget*>(o->getObject())); }

// "Checked" refuses values above 5.
class CheckBelowFive : public qelobjsys::IPropCheckFcn {
 public:
  void check(RYInterface*, const char*, const RYValue& v) override {
    if (v.asDouble() > 5) qelzek::fcns::error("kvtest:checked:tooBig", "Checked must not exceed 5.");
  }
};

// "Guarded" refuses through a QLGeneralException, as some checks do.
class CheckNotNegative : public qelobjsys::IPropCheckFcn {
 public:
  void check(RYInterface*, const char*, const RYValue& v) override {
    if (v.asDouble() < 0) throw qelzek::QLGeneralException("kvtest:guarded:negative", "Guarded must not be negative.");
  }
};

class DoubledGet : public qelobjsys::IGetFcn {
 public:
  RYValue get(RYInterface* o) override {
    const int v = widgetOf(o)->doubled;
    return RYTypeRepository::getType("int")->toValue(&v);
  }
};

class DoubledSet : public qelobjsys::ISetFcn {
 public:
  void set(RYInterface* o, const char*, const RYValue& v) override { widgetOf(o)->doubled = static_cast<int>(v.asInt()) * 2; }
};

class CountListener : public qelobjsys::ZQIPropSetListener {
 public:
  void propertySet(const char*, const RYValue& v) override {
    ++stats().listened;
    stats().lastListened = v.asDouble();
  }
};

// ryecho: (handle, double) -> 2x; (handle, string) -> upper case;
// (handle, Korvane array) -> a copy. Records the signature index chosen, and
// leaves a temporary array to the end of the call, as plug-ins may.
class EchoMI : public RYMethodInfo {
 public:
  EchoMI() {
    setName("ryecho", true);
    const char* second[] = {"double", "string", "Korvane array"};
    for (const char* t : second) {
      auto* s = new RYMethodSignature;
      s->addArgument("handle");
      s->addArgument(t);
      s->addReturnType("Korvane array");
      addMethodSignature(s);
    }
  }
  void invokeMethod(RYMethodSignature* sig, int& nout, vkArray* out, int, void** in) override {
    const auto& sigs = getMethodSignatures();
    int index = 0;
    while (sigs[index] != sig) ++index;
    stats().lastSignature = index;
    (void)vkCreateDoubleMatrix(2, 2, vkREAL);  // freed when the call ends
    if (index == 0) {
      out[0] = vkCreateDoubleScalar(2 * *static_cast<double*>(in[1]));
    } else if (index == 1) {
      std::string s = static_cast<const char*>(in[1]);
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out[0] = vkCreateString(s.c_str());
    } else {
      out[0] = vkDuplicateArray(static_cast<vkArray>(in[1]));
    }
    nout = 1;
  }
};

// rycount: (handle vector) -> number of widgets, walked with the iterator.
class CountMI : public RYMethodInfo {
 public:
  CountMI() {
    setName("rycount", true);
    auto* s = new RYMethodSignature;
    s->addArgument("handle vector");
    s->addReturnType("Korvane array");
    addMethodSignature(s);
  }
  void invokeMethod(RYMethodSignature*, int& nout, vkArray* out, int, void** in) override {
    RYInterfaceIterator* it = RYInterfaceVectorType::getType()->createIterator(in[0]);
    int n = 0;
    do {
      if (it->current() != nullptr) ++n;
    } while (it->advance());
    delete it;
    out[0] = vkCreateDoubleScalar(n);
    nout = 1;
  }
};

// rylong: (handle, long) -> the value back; refuses 13 with a host error.
class LongMI : public RYMethodInfo {
 public:
  LongMI() {
    setName("rylong", true);
    auto* s = new RYMethodSignature;
    s->addArgument("handle");
    s->addArgument("long");
    s->addReturnType("Korvane array");
    addMethodSignature(s);
  }
  void invokeMethod(RYMethodSignature*, int& nout, vkArray* out, int, void** in) override {
    const int v = *static_cast<int*>(in[1]);
    if (v == 13) qelzek::fcns::error("kvtest:long:unlucky", "13 is refused.");
    out[0] = vkCreateDoubleScalar(v);
    nout = 1;
  }
};

// rystart / rystop: "Status" running / stopped and the widget's timer.
class StatusMI : public RYMethodInfo {
 public:
  explicit StatusMI(bool start) : start_(start) {
    setName(start ? "rystart" : "rystop", true);
    auto* s = new RYMethodSignature;
    s->addArgument("handle");
    addMethodSignature(s);
  }
  void invokeMethod(RYMethodSignature*, int& nout, vkArray*, int, void** in) override {
    Widget* w = widgetOf(static_cast<RYInterface*>(in[0]));
    w->getPropertyContainer()->setPropValue("Status", start_ ? "running" : "stopped", true);
    if (start_) {
      w->startTimer();
    } else {
      w->stopTimer();
    }
    nout = 0;
  }

 private:
  bool start_;
};

// rywait: (handle, double) waits until "Status" is stopped; returns the wait
// status, except that an interrupt raises "kvtest:wait:ctrlc" as the host's
// commands do. (handle, double, string) returns the status in every case.
class WaitMI : public RYMethodInfo {
 public:
  WaitMI() {
    setName("rywait", true);
    for (int n = 2; n <= 3; ++n) {
      auto* s = new RYMethodSignature;
      s->addArgument("handle");
      s->addArgument("double");
      if (n == 3) s->addArgument("string");
      s->addReturnType("Korvane array");
      addMethodSignature(s);
    }
  }
  void invokeMethod(RYMethodSignature*, int& nout, vkArray* out, int nin, void** in) override {
    auto* o = static_cast<RYInterface*>(in[0]);
    struct Stopped : qelobjsys::IWaitCompleteFcn {
      Widget* w;
      bool isComplete() override { return w->getPropertyContainer()->getPropValueAsInt("Status") == 0; }
    } done;
    done.w = widgetOf(o);
    const int status = qelobjsys::fcns::waitAndProcessEvents(&done, *static_cast<double*>(in[1]), o);
    if (status == qelobjsys::fcns::WAIT_INTERRUPTED && nin == 2) qelzek::fcns::error("kvtest:wait:ctrlc", "Interrupted.");
    out[0] = vkCreateDoubleScalar(status);
    nout = 1;
  }
};

class WidgetSchema : public qelobjsys::SchemaDefinition {
 public:
  WidgetSchema() {
    setName("widget", true);
    addConstructorSignature(new RYMethodSignature);
  }
  bool acceptsParent(RYClass* p) override { return isWidget(p); }
  bool acceptsChild(RYClass* c) override { return isWidget(c); }
  void destroyObject(RYInterface* o) override { delete widgetOf(o); }
  const char* getDescription() override { return "WIDGET class."; }
  RYInterface* createObject(RYInterface*, int, const vkArray_tag* const*) override {
    auto* w = new Widget;
    auto* o = new RYInterface(static_cast<IWidget*>(w), this);
    w->setSelf(o);
    auto* c = new PropertyContainer(o);
    w->setPropertyContainer(c);
    c->configureReadOnlyCheckFcn(c, "whileRunning", "Status", "running");
    c->addCheckFcn("Checked", new CheckBelowFive);
    c->addCheckFcn("Guarded", new CheckNotNegative);
    c->addListener("Listened", new CountListener);
    return o;
  }
  double getDefaultTimerPeriod() override { return 0.05; }

  void registerProperties() {
    auto* pim = qelobjsys::PropInfoManager::getInstance();
    const int whileRunning = pim->addReadOnlyValue("whileRunning");
    const int widgetType = pim->addTypeValue("widget");
    pim->hideField("kvtest", "widget", "DeviceSpecific");
    qelobjsys::TPropertyFactory<IWidget> f(this, "");
    auto add = [&f](qelobjsys::PropDefinition* p, int ro = 0) {
      f.setPropReadOnly(p, ro);
      f.addProperty(p, false);
    };
    add(f.createDoubleProperty("Rate", 0, 100, 0.5));
    add(f.createIntProperty("Bias", -10, 10, 0));
    add(f.createZeroPosIntProperty("Count", 20));
    add(f.createZeroInfPosIntProperty("Limit", 120));
    add(f.createStringProperty("Name", "W"));
    auto* mode = f.createEnumProperty("Mode", "on", 1);
    f.addEnumValue(mode, "off", 0);
    add(mode);
    auto* status = f.createEnumProperty("Status", "stopped", 0);
    f.addEnumValue(status, "running", 1);
    add(status, 1);
    add(f.createDoubleProperty("Level", 0, 10, 1), whileRunning);
    auto* doubled = f.createIntProperty("Doubled", 0, 1000, 0);
    f.setCustomSetFcn(doubled, new DoubledSet);
    f.setCustomGetFcn(doubled, new DoubledGet);
    add(doubled);
    add(f.createDoubleProperty("Checked", 0, INFINITY, 0));
    add(f.createDoubleProperty("Guarded", -INFINITY, INFINITY, 0));
    add(f.createZeroInfPosIntProperty("Listened", 0));
    add(f.createCallbackProperty("DataFcn", ""));
    add(f.createVkArrayProperty("UserData"));
    add(f.createVkArrayProperty("Child", nullptr, widgetType), 1);
    addGenericProperty(&f, "TimerFcn");
    addGenericProperty(&f, "TimerPeriod");
    addGenericProperty(&f, "Timeout");
  }
  void registerMethods() {
    addMethod(new EchoMI);
    addMethod(new CountMI);
    addMethod(new LongMI);
    addMethod(new StatusMI(true));
    addMethod(new StatusMI(false));
    addMethod(new WaitMI);
    addGenericMethod("GetToolbarName");
  }

  // Registers the class with the product "kvtest" once; returns it.
  static WidgetSchema* registerOnce() {
    auto* am = qelobjsys::ApplicationManager::getInstance();
    if (am->isProductClass("kvtest", "widget")) {
      return static_cast<WidgetSchema*>(am->findClass("kvtest.widget"));
    }
    auto* s = new WidgetSchema;
    am->addProductApplication("kvtest");
    am->addProductClass("kvtest", s);
    s->registerProperties();
    s->registerMethods();
    return s;
  }

  // A new widget (below `parent`, else below the product's node).
  RYInterface* create(RYInterface* parent = nullptr) {
    RYClass* cls = this;
    RYInterface* o = cls->createObject(RYDatabaseClient::getInternalClient(), parent, 0, nullptr);
    o->addBelow(parent != nullptr ? parent
                                  : qelobjsys::ApplicationManager::getInstance()->getProductApplication("kvtest")->getNode());
    return o;
  }

 private:
  static bool isWidget(RYClass* c) {
    return c != nullptr && std::string(c->getFullName()).size() == 6 &&
           kvSame(c->getFullName(), "widget");
  }
  static bool kvSame(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
      if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    }
    return *a == *b;
  }
};

}  // namespace kvtest
