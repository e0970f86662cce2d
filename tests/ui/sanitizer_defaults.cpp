// Sanitizer settings built into the user-interface test programs.

// Leaks inside system libraries that the toolkit and the browser engine
// keep for the life of the process (the D-Bus connection of the
// accessibility bridge); nothing of ours is hidden by these.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1\n"
           "leak:libatk-bridge\n"
           "leak:libgio-2.0\n";
}

