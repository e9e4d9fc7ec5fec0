#include <cstring>
#include <string>

#include "proto/error.hpp"

namespace norva {

std::string os_error_message(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace norva
