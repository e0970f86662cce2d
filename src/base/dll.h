#pragma once
// Reference-counted handles on loaded libraries and typed pointers to their
// exported functions.

#include <cctype>
#include <stdexcept>
#include <utility>
#include <string>

#include "base/errors.h"

class Dll {
public:
    // Loads the library at `path`: a Windows path on the machine or an
    // absolute host path. A relative path is never searched for.
    explicit Dll(const std::string& path);
    // A Windows library by bare name ("kernel32"), always from the system
    // folder.
    static Dll systemDll(const std::string& name);

    Dll(const Dll& other);  // takes a reference of its own
    Dll(Dll&& other) noexcept;
    Dll& operator=(const Dll&) = delete;
    Dll& operator=(Dll&&) = delete;
    ~Dll();

    // The address of an exported name; null when missing and not
    // `mustExist`, otherwise a SysError.
    void* getFunction(const std::string& name, bool mustExist) const;

    const std::string& path() const noexcept { return path_; }

private:
    Dll() = default;

    std::string path_;      // as given
    std::string hostPath_;  // where it was loaded from
    void* handle_ = nullptr;
    bool owned_ = false;
};

template <class Signature>
class DllFunction {
public:
    DllFunction(const Dll& dll, const std::string& name, bool mustExist = true)
        : dll_(dll),
          function_(reinterpret_cast<Signature*>(dll_.getFunction(name, mustExist))),
          name_(name) {}

    explicit operator bool() const noexcept { return function_ != nullptr; }

    Signature* get() const {
        if (function_ == nullptr) {
            KDS_THROW(std::runtime_error,
                      name_ + "() function is not available in " + dll_.path());
        }
        return function_;
    }
    operator Signature*() const { return get(); }

    template <class... Args>
    decltype(auto) operator()(Args&&... args) const {
        return get()(std::forward<Args>(args)...);
    }

private:
    Dll dll_;
    Signature* function_;
    std::string name_;
};
