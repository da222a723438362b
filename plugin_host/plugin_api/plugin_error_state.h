// Where a plug-in keeps the text of its last failure: per context, and per
// thread for failures that have no context (create, the table getter, an
// operation called with a null context).
#pragma once

#include <cstdint>
#include <string>

namespace tarnwatch::plugin {

class PluginErrorState {
  public:
    // Records `text` as the context's last error and hands `status` back, so
    // an operation records and returns in one step.
    std::uint32_t Fail(std::uint32_t status, std::string text);
    // The same for the calling thread's creation error.
    static std::uint32_t FailCreate(std::uint32_t status, std::string text);

    // After a successful operation on the context.
    void Clear() noexcept { last_error_.clear(); }
    // After a successful create or table getter on the calling thread.
    static void ClearCreate() noexcept;

    // get_last_error with a context; valid until the next operation on it.
    const char* LastError() const noexcept { return last_error_.c_str(); }
    // get_last_error with a null context; valid until the thread's next
    // create, getter call or null-context failure.
    static const char* CreateError() noexcept;

  private:
    std::string last_error_;
    static thread_local std::string create_error_;
};

}  // namespace tarnwatch::plugin
