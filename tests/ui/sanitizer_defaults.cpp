// Sanitizer settings built into the user-interface test programs.

// Leaks inside system libraries that the toolkit and the browser engine
// keep for the life of the process (the D-Bus connection of the
// accessibility bridge); nothing of ours is hidden by these.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1\n"
           "leak:libatk-bridge\n"
           "leak:libgio-2.0\n";
}

// The script engine, built without type information, releases its own
// std::shared_ptr objects through the instrumented copy of libstdc++'s
// out-of-line release function in this program; the vptr check cannot
// read those objects' types.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" KOVA_UI_UBSAN_SUPPRESSIONS;
}
