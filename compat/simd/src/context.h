#pragma once

namespace Simd::Detail {

// Base of every object handed out by an *Init call, so that SimdRelease can
// destroy any of them.
struct Context {
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    virtual ~Context() = default;
};

}  // namespace Simd::Detail
