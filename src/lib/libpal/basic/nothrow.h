// Interface functions are noexcept and answer with a status, while their bodies may use
// std::string and std::vector, whose only failure is an exception (std::bad_alloc). These two
// calls are the one place where such an exception becomes the function's failure value:
//   return nothrow_or(-1, [&] { std::string k = key_of(a, b); return lookup(k.c_str()); });
//   return nothrow_or_else([&] { ... }, [&] { VERR_SET(errp, ...); return -1; });
//   if (!nothrow_run([&] { buf.resize(n); })) return -1;
// Paths that cannot throw need neither.
#pragma once

#include <type_traits>

// Runs fn and gives its result; when fn throws, runs on_throw instead and gives its result
// (on_throw itself must not throw: that would end the program).
template <typename F, typename G>
std::invoke_result_t<F &> nothrow_or_else(F &&fn, G &&on_throw) noexcept {
    try {
        return fn();
    } catch (...) {
        return on_throw();
    }
}

// Runs fn and gives its result; gives fail when fn throws.
template <typename F>
std::invoke_result_t<F &> nothrow_or(std::type_identity_t<std::invoke_result_t<F &>> fail,
                                     F &&fn) noexcept {
    return nothrow_or_else(fn, [&fail] { return fail; });
}

// Runs fn, which gives nothing; true when it ran to its end, false when it threw.
template <typename F> bool nothrow_run(F &&fn) noexcept {
    static_assert(std::is_void_v<std::invoke_result_t<F &>>, "nothrow_run: fn gives nothing");
    return nothrow_or(false, [&fn] {
        fn();
        return true;
    });
}
