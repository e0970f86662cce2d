#include "base/dll.h"

#include <dlfcn.h>

#include "base/logger.h"
#include "machine/machine.h"

namespace {

bool isWindowsAbsolute(const std::string& p) {
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
           (p[2] == '\\' || p[2] == '/');
}

}  // namespace

Dll::Dll(const std::string& path) : path_(path), owned_(true) {
    if (isWindowsAbsolute(path)) {
        try {
            hostPath_ = machine::Machine::current().hostPath(path).string();
        } catch (const machine::Error& e) {
            KDS_THROW(SysError, SysError("LoadLibraryW(" + path + ") failed", e.code(),
                                         "System error", reinterpret_cast<const void*>(&dlopen)));
        }
    } else if (!path.empty() && path.front() == '/') {
        hostPath_ = path;
    } else {
        KDS_THROW(SysError, SysError("LoadLibraryW(" + path + ") failed", winerr::ModNotFound,
                                     "System error", reinterpret_cast<const void*>(&dlopen)));
    }
    handle_ = dlopen(hostPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        KDS_THROW(SysError, SysError("LoadLibraryW(" + path + ") failed", winerr::ModNotFound,
                                     "System error", reinterpret_cast<const void*>(&dlopen)));
    }
}

Dll Dll::systemDll(const std::string& name) {
    return Dll("C:\\Windows\\System32\\" + name + ".dll");
}

Dll::Dll(const Dll& other) : path_(other.path_), hostPath_(other.hostPath_), owned_(true) {
    // Only a library that is still loaded may be referenced again.
    handle_ = other.handle_ != nullptr ? dlopen(hostPath_.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (handle_ == nullptr) {
        KDS_THROW(SysError, SysError("GetModuleHandleExW(" + path_ + ") failed", winerr::ModNotFound,
                                     "System error", reinterpret_cast<const void*>(&dlopen)));
    }
}

Dll::Dll(Dll&& other) noexcept
    : path_(std::move(other.path_)),
      hostPath_(std::move(other.hostPath_)),
      handle_(std::exchange(other.handle_, nullptr)),
      owned_(std::exchange(other.owned_, false)) {}

Dll::~Dll() {
    if (owned_ && handle_ != nullptr && dlclose(handle_) != 0) {
        KDS_ERROR("FreeLibrary(" << path_ << ") failed with " << dlerror());
    }
}

void* Dll::getFunction(const std::string& name, bool mustExist) const {
    dlerror();
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr && mustExist) {
        KDS_THROW(SysError,
                  SysError("GetProcAddress(" + path_ + ", " + name + ") failed", winerr::ProcNotFound,
                           "System error", reinterpret_cast<const void*>(&dlsym)));
    }
    return address;
}
