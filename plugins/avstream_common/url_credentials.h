// Masking the credentials in URLs before any text reaches a log.
#pragma once

#include <string>
#include <string_view>

namespace tw::avstream {

// Returns `text` with the user-information part of every URL in it (the
// "user:password@" in front of the host) replaced by "***@", so that camera
// credentials never reach a log. Text without such a part comes back as is.
std::string MaskUrlCredentials(std::string_view text);

}  // namespace tw::avstream
