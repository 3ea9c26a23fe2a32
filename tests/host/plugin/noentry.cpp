// A shared library that exports no zekFunction, for the loader's refusal.
extern "C" int kvnoentry_marker() { return 1; }
