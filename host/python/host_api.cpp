// Host-wide functions of the korvane module: preferences, interrupt state,
// leak counters, conversion check.
#include "convert.h"
#include "errors.h"
#include "kv_host.h"
#include "libpw.h"
#include "libzqi18n.h"
#include "module_parts.h"

namespace kv::pyhost {

// Adds the host-wide functions to the module. Their errors go through throw_host_error, which
// needs the module's namespace (set_module) to build korvane.HostError.
void init_host(py::module_& m) {
  m.def(
      "setpref",
      [](const std::string& group, const std::string& name, py::handle value) {
        try {
          // The conversion comes first, so a value with no host form raises korvane.HostError and
          // no preference is stored.
          host::ArrayPtr a = to_host(value);
          host::set_preference(group, name, a.get());
        } catch (const host::HostError& e) {
          // Raises korvane.HostError, or HostInterrupt for an interrupt identifier, and never
          // returns.
          throw_host_error(e);
        }
      },
      py::arg("group"), py::arg("name"), py::arg("value"), "Stores a preference, as \"getpref\" gives it to plug-ins.");
  m.def(
      "getpref",
      [](const std::string& group, const std::string& name, py::object default_value) -> py::object {
        host::ArrayPtr a = host::get_preference(group, name);
        // A null ArrayPtr means the preference does not exist.
        if (a) return to_python(a.get());
        // None also means that no default was given: getpref("g", "n") for a missing preference
        // raises Korvane:getpref:noPreference, and an explicit default of None cannot be returned.
        if (default_value.is_none())
          throw_host_error(host::HostError("Korvane:getpref:noPreference",
                                           "Preference \"" + name + "\" of group \"" + group + "\" does not exist."));
        return default_value;
      },
      py::arg("group"), py::arg("name"), py::arg("default") = py::none());
  m.def(
      "rmpref",
      [](const std::string& group, const std::string& name) { return host::remove_preference(group, name); },
      py::arg("group"), py::arg("name") = "", "Removes a preference (no name: the whole group).");
  m.def("clearprefs", &host::clear_preferences);

  m.def("set_interrupt_pending", &pwInterruptState::SetInterruptPending, py::arg("pending"),
        "Sets the interrupt state that Ctrl-C sets during a plug-in call.");
  m.def("interrupt_pending", &pwInterruptState::IsInterruptPending);
  m.def("live_arrays", &host::live_arrays, "Number of host arrays alive.");
  m.def("live_blocks", &host::live_blocks, "Number of vkCalloc blocks neither freed nor installed.");
  m.def("fail_allocation_after", &host::fail_allocation_after, py::arg("count"),
        "Test seam: after count more host allocations the next raises Korvane:vk:outOfMemory; -1 switches it off.");
  m.def("lastwarn", [] { return host::last_warning(); }, "Identifier and message of the last host warning.");
  m.def(
      "set_locale",
      [](const std::string& name) {
        try {
          // A name rejected with std::invalid_argument becomes Korvane:locale:invalidName, with
          // the exception's text as the message. The global locale is left unchanged.
          fq::i18n::ZqLocale::set_global(fq::i18n::ZqLocale(name));
        } catch (const std::invalid_argument& e) {
          throw_host_error(host::HostError("Korvane:locale:invalidName", e.what()));
        }
      },
      py::arg("name"), "Sets the host's global locale (\"de-DE\", \"de_DE.UTF-8\", \"ja\").");
  m.def("locale", [] { return fq::i18n::ZqLocale::global().name(); }, "The host's global locale name.");
  m.def(
      "roundtrip",
      [](py::handle value) {
        try {
          // The ArrayPtr owns the host array until to_python has finished reading it. A value that
          // has no host form fails here, before any Python object is made.
          host::ArrayPtr a = to_host(value);
          return to_python(a.get());
        } catch (const host::HostError& e) {
          // Because throw_host_error is [[noreturn]], this path needs no return value for the
          // lambda's deduced type.
          throw_host_error(e);
        }
      },
      py::arg("value"), "Converts a value to a host array and back.");
}

}  // namespace kv::pyhost
