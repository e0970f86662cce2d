#pragma once
// COM and OLE initialisation scopes. Nothing here needs COM: the guards keep
// the program's structure and do nothing.

class ComInitializer {
public:
    ComInitializer() noexcept = default;
    ~ComInitializer() = default;
    ComInitializer(const ComInitializer&) = delete;
    ComInitializer& operator=(const ComInitializer&) = delete;
};

class OleInitializer {
public:
    OleInitializer() noexcept = default;
    ~OleInitializer() = default;
    OleInitializer(const OleInitializer&) = delete;
    OleInitializer& operator=(const OleInitializer&) = delete;
};
