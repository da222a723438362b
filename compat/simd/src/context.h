// The common base of the opaque objects the image layer's C interface hands
// out, so that one release call can free any of them. Internal to the layer.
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
