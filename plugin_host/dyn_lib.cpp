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

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a closed plug-in stays mapped: the libraries it
// brought keep memory in their own globals (FFmpeg's constructors do), which
// the leak check at exit would report as lost, unattributed, once they were
// unmapped.
constexpr int kKeepMapped = RTLD_NODELETE;
#else
constexpr int kKeepMapped = 0;
#endif

}  // namespace

DynLib DynLib::Load(const std::string& path) {
    if (std::string problem = FindTruncatedLoadSegment(path); !problem.empty())
        throw std::runtime_error(problem);
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL | kKeepMapped);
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
