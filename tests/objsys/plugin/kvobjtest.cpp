// Test plug-in for the Python face of the object system: makes "widget"
// objects (tests/objsys/widget.h) and plays the server thread that writes
// their properties and queues their events.
//   "create" [parent]   -> a new widget (below the parent widget)
//   "fire" w n          -> a thread queues n "Data" events on w; returns
//                          once it has
//   "firenow" w         -> runs one "Data" event on w at once (host thread),
//                          then reads w's "Rate" and returns it
//   "stopsoon" w        -> a thread sets w's "Status" to "stopped"
//   "join"              -> waits for the threads of "stopsoon"
//   "reset"             -> deletes every widget and the class
//   "waitatexit" w n    -> at exit, first a thread queues n "Data" events
//                          on w, then the exit routine waits as a plug-in's
//                          does (its completion test is true when asked
//                          the second time)
//   "nodes" n how k     -> n new "node" objects, whose class takes a
//                          user object ("rysetoops"); the k-th one's
//                          "rysetoops" warns (how "warn") or fails ("fail")
//                          with "kvobjtest:node:oops"
//   "oopscalls"         -> how many times "rysetoops" of a node ran
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../widget.h"
#include "libzek.h"

namespace {

std::mutex g_mu;
std::vector<std::thread> g_threads;
bool g_hooked = false;

void joinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    threads.swap(g_threads);
  }
  for (auto& t : threads) t.join();
}

void reset() {
  joinAll();
  qelobjsys::ApplicationManager::getInstance()->removeProductApplication("kvtest");
}

std::uint64_t g_wait_at_exit = 0;  // the widget of "waitatexit"
int g_events_at_exit = 0;

void atExit() {
  if (RYInterface* o = RYInterface::fromId(g_wait_at_exit); o != nullptr && o->isValid()) {
    std::thread([w = kvtest::widgetOf(o)] {
      for (int i = 1; i <= g_events_at_exit; ++i) w->queueEvent(i);
    }).join();
    struct AskedTwice : qelobjsys::IWaitCompleteFcn {
      int asked = 0;
      bool isComplete() override { return ++asked > 1; }
    } done;
    (void)qelobjsys::fcns::waitAndProcessEvents(&done, 60, nullptr);
  }
  g_wait_at_exit = 0;
  reset();
}

// A node: what its "rysetoops" does ("", "warn" or "fail").
struct Node {
  std::string oops;
};
int g_oops_calls = 0;

class SetOopsMI : public RYMethodInfo {
 public:
  SetOopsMI() {
    setName("rysetoops", true);
    auto* s = new RYMethodSignature;
    s->addArgument("handle");
    s->addArgument("Korvane array");
    addMethodSignature(s);
  }
  void invokeMethod(RYMethodSignature*, int& nout, vkArray*, int, void** in) override {
    ++g_oops_calls;
    const std::string& oops = static_cast<Node*>(static_cast<RYInterface*>(in[0])->getObject())->oops;
    if (oops == "warn") qelzek::fcns::warn("kvobjtest:node:oops", "The node warns.");
    if (oops == "fail") qelzek::fcns::error("kvobjtest:node:oops", "The node fails.");
    nout = 0;
  }
};

class NodeSchema : public qelobjsys::SchemaDefinition {
 public:
  NodeSchema() {
    setName("node", true);
    addConstructorSignature(new RYMethodSignature);
  }
  void destroyObject(RYInterface* o) override { delete static_cast<Node*>(o->getObject()); }
  const char* getDescription() override { return "NODE class."; }
  RYInterface* createObject(RYInterface*, int, const vkArray_tag* const*) override {
    return new RYInterface(new Node, this);
  }

  static NodeSchema* registerOnce() {
    kvtest::WidgetSchema::registerOnce();  // the product
    auto* am = qelobjsys::ApplicationManager::getInstance();
    if (am->isProductClass("kvtest", "node")) return static_cast<NodeSchema*>(am->findClass("kvtest.node"));
    auto* s = new NodeSchema;
    am->addProductClass("kvtest", s);
    s->addMethod(new SetOopsMI);
    return s;
  }

  RYInterface* create(const std::string& oops) {
    RYClass* cls = this;
    RYInterface* o = cls->createObject(RYDatabaseClient::getInternalClient(), nullptr, 0, nullptr);
    static_cast<Node*>(o->getObject())->oops = oops;
    o->addBelow(qelobjsys::ApplicationManager::getInstance()->getProductApplication("kvtest")->getNode());
    return o;
  }
};

kvtest::Widget* widgetArg(int nrhs, const vkArray prhs[], int i) {
  std::vector<std::uint64_t> ids;
  if (i >= nrhs || !ryx::readHandleArray(prhs[i], ids) || ids.size() != 1) {
    zekErrMsgIdAndTxt("kvobjtest:arg:notWidget", "Argument %d must be one widget.", i + 1);
  }
  RYInterface* o = RYInterface::fromId(ids[0]);
  if (o == nullptr || !o->isValid()) zekErrMsgIdAndTxt("kvobjtest:arg:deleted", "The widget has been deleted.");
  return kvtest::widgetOf(o);
}

}  // namespace

extern "C" void zekFunction(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  (void)nlhs;
  if (!g_hooked) {
    zekAtExit(atExit);
    g_hooked = true;
  }
  char cmd[32] = "";
  if (nrhs < 1 || vkGetString(prhs[0], cmd, sizeof cmd) != 0) zekErrMsgIdAndTxt("kvobjtest:cmd:invalid", "No command.");
  const std::string c = cmd;
  if (c == "create") {
    kvtest::WidgetSchema* schema = kvtest::WidgetSchema::registerOnce();
    RYInterface* parent = nrhs > 1 ? widgetArg(nrhs, prhs, 1)->self() : nullptr;
    plhs[0] = ryx::createHandleArray({schema->create(parent)});
  } else if (c == "fire") {
    kvtest::Widget* w = widgetArg(nrhs, prhs, 1);
    const int n = nrhs > 2 ? static_cast<int>(vkGetScalar(prhs[2])) : 1;
    std::thread([w, n] {
      for (int i = 1; i <= n; ++i) w->queueEvent(i);
    }).join();
  } else if (c == "firenow") {
    kvtest::Widget* w = widgetArg(nrhs, prhs, 1);
    w->queueEvent(1, true);
    // The callback may have asked to delete w: it must still be usable here.
    plhs[0] = vkCreateDoubleScalar(w->getPropertyContainer()->getPropValueAsDouble("Rate"));
  } else if (c == "stopsoon") {
    kvtest::Widget* w = widgetArg(nrhs, prhs, 1);
    std::lock_guard<std::mutex> lock(g_mu);
    g_threads.emplace_back([w] { w->getPropertyContainer()->setPropValue("Status", "stopped", true); });
  } else if (c == "join") {
    joinAll();
  } else if (c == "nodes") {
    NodeSchema* schema = NodeSchema::registerOnce();
    char how[8] = "";
    if (nrhs < 4 || vkGetString(prhs[2], how, sizeof how) != 0) {
      zekErrMsgIdAndTxt("kvobjtest:arg:invalid", "nodes n how k");
    }
    const int n = static_cast<int>(vkGetScalar(prhs[1]));
    const int k = static_cast<int>(vkGetScalar(prhs[3]));
    std::vector<RYInterface*> made;
    for (int i = 1; i <= n; ++i) made.push_back(schema->create(i == k ? how : ""));
    plhs[0] = ryx::createHandleArray(made);
  } else if (c == "oopscalls") {
    plhs[0] = vkCreateDoubleScalar(g_oops_calls);
  } else if (c == "reset") {
    reset();
  } else if (c == "waitatexit") {
    g_wait_at_exit = widgetArg(nrhs, prhs, 1)->self()->getId();
    g_events_at_exit = nrhs > 2 ? static_cast<int>(vkGetScalar(prhs[2])) : 0;
  } else {
    zekErrMsgIdAndTxt("kvobjtest:cmd:unknown", "Unknown command '%s'.", cmd);
  }
}
