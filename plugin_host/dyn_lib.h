// Owner of one handle of the dynamic loader.
#pragma once

#include <string>

class DynLib {
  public:
    DynLib() = default;
    DynLib(DynLib&& other) noexcept;
    DynLib& operator=(DynLib&& other) noexcept;
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;
    ~DynLib();

    // dlopen with RTLD_LAZY | RTLD_GLOBAL; throws std::runtime_error
    // "dlopen failed: <loader text>" on failure. A file whose loadable
    // segments reach past its end is refused before dlopen, with the text of
    // FindTruncatedLoadSegment, because mapping it would crash the process.
    static DynLib Load(const std::string& path);

    // Null when empty or when the symbol is missing.
    void* Symbol(const char* name) const;

  private:
    explicit DynLib(void* handle) : handle_(handle) {}
    void Close() noexcept;

    void* handle_ = nullptr;
};
