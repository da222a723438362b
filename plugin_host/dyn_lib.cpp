#include "dyn_lib.h"

#include <dlfcn.h>

#include <stdexcept>

#include "elf_file_check.h"

DynLib::DynLib(DynLib&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

DynLib::~DynLib() {
    Close();
}

DynLib DynLib::Load(const std::string& path) {
    if (std::string problem = FindTruncatedLoadSegment(path); !problem.empty())
        throw std::runtime_error(problem);
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        const char* reason = dlerror();
        throw std::runtime_error(std::string("dlopen failed: ") + (reason ? reason : ""));
    }
    return DynLib(handle);
}

void* DynLib::Symbol(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

void DynLib::Close() noexcept {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}
