#pragma once
// COM and OLE initialisation scopes. Nothing here needs COM: the guards keep
// the program's structure and do nothing.

class ComInitializer {
public:
    // User-provided, so that a guard that is only declared is not an
    // "unused variable".
    ComInitializer() noexcept {}
    ~ComInitializer() {}
    ComInitializer(const ComInitializer&) = delete;
    ComInitializer& operator=(const ComInitializer&) = delete;
};

class OleInitializer {
public:
    // User-provided, so that a guard that is only declared is not an
    // "unused variable".
    OleInitializer() noexcept {}
    ~OleInitializer() {}
    OleInitializer(const OleInitializer&) = delete;
    OleInitializer& operator=(const OleInitializer&) = delete;
};
