// Leaks that are not ours, for LeakSanitizer in the unit tests: fontconfig
// keeps a few hundred bytes of its own set-up unreachable once per process.
// Without LeakSanitizer nothing reads this.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
