#pragma once
#include <stdexcept>
#include <string>

namespace varnick {

// A refusal the user should read: its text is the message shown to the user.
// The web API answers it as HTTP 400 {"detail": text}.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace varnick
