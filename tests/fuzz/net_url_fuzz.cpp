// Client channel URLs up to the connect: a plan that is sound when accepted, the caller's
// record untouched and the error record filled when refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libnet/libnet.h"
#include "libpal/utils/url_parser.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    unsetenv("http_proxy");
    unsetenv("KT_PROXY_FILE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs of URL_BUF_SIZE bytes or more are skipped, so every URL tried is shorter than the
    // buffer it is parsed into.
    if (size >= URL_BUF_SIZE) return 0;
    std::string url(reinterpret_cast<const char *>(data), size);
    auto buf = std::make_unique<char[]>(URL_BUF_SIZE);
    auto plan = std::make_unique<net_url_plan>();
    auto before = std::make_unique<net_url_plan>();
    // Filling the plan with a 0x5a pattern and copying it lets the memcmp below catch a refusal
    // that wrote any byte of it.
    memset(plan.get(), 0x5a, sizeof *plan);
    memcpy(before.get(), plan.get(), sizeof *plan);
    verr_info err{};
    int r = net_url_prepare(url.c_str(), buf.get(), nullptr, nullptr, plan.get(), &err);
    if (r < 0) {
        // A refusal must set an error code and leave the plan as it was.
        if (err.code == 0) abort();
        if (memcmp(plan.get(), before.get(), sizeof *plan) != 0) abort();
        return 0;
    }
    if (r != 0 || err.code != 0) abort();
    // When plan->mem is nonzero, the checks below are skipped.
    if (plan->mem) return 0;
    // Whole seconds from 1 s to 600 s: 30000 passes, while 1500 or 0 fails.
    auto in_range = [](int32_t ms) { return ms >= 1000 && ms <= 600000 && ms % 1000 == 0; };
    if (!in_range(plan->read_timeout) || !in_range(plan->opts.connect_timeout)) abort();
    if (plan->port == 0 || !plan->host) abort();
    // The host must point into the caller's buffer.
    if (plan->host < buf.get() || plan->host >= buf.get() + URL_BUF_SIZE) abort();
    if (plan->opts.proxy.type < 0 || plan->opts.proxy.type > 3) abort();
    if (plan->opts.proxy.type && (plan->opts.proxy.port == 0 || !plan->opts.proxy.host[0])) abort();
    return 0;
}
