#pragma once
// Test-only: sets or clears an environment variable for as long as the object lives, then puts
// back what was there before.

#include <stdlib.h>

#include <optional>
#include <string>

namespace drelm::base::testing {

class ScopedEnv {
public:
    // `value` null clears the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace drelm::base::testing
