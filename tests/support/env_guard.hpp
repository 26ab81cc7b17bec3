#pragma once
#include <cstdlib>
#include <optional>
#include <string>

namespace varnick::test {

// Puts one environment variable back as it was (its value, or its absence)
// when the scope ends, so a test that changes PATH or the like cannot leak
// the change into the next test of the same process.
class EnvGuard {
public:
    explicit EnvGuard(std::string name) : name_(std::move(name)) {
        if (const char* v = std::getenv(name_.c_str())) saved_ = v;
    }
    // Saves the variable, then sets it to `value`.
    EnvGuard(std::string name, const std::string& value) : EnvGuard(std::move(name)) { set(value); }
    ~EnvGuard() {
        if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& value) const { ::setenv(name_.c_str(), value.c_str(), 1); }
    void unset() const { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace varnick::test
