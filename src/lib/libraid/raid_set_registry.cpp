// The registry of the md sets open in this process: one shared record per set (its metadata
// version and uuid), counted by the handles that hold it.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libraid/raid_set_state.h"

namespace {

std::mutex g_sets_mu;
std::map<std::string, std::shared_ptr<raid_set_state>> &sets() {
    static std::map<std::string, std::shared_ptr<raid_set_state>> m;
    return m;
}

} // namespace

std::string raid_set_key(int32_t meta, const uint8_t *uuid) {
    return std::to_string(meta) + ":" + raid_set_uuid_text(uuid);
}

std::string raid_set_uuid_text(const uint8_t *uuid) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < sizeof(raid_ctx::set_uuid); i++) {
        if (i && i % 4 == 0) text += ':';
        text += hex[uuid[i] >> 4];
        text += hex[uuid[i] & 15];
    }
    return text;
}

std::string raid_set_uuid_text(const raid_ctx *ctx) {
    return raid_set_uuid_text(ctx->set_uuid);
}

bool raid_set_held(const raid_ctx *ctx) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    auto it = sets().find(raid_set_key(ctx->meta, ctx->set_uuid));
    return it != sets().end() && it->second->writers > 0;
}

std::shared_ptr<raid_set_state> raid_set_join(const std::string &key) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    std::shared_ptr<raid_set_state> &st = sets()[key];
    if (!st) {
        st = std::make_shared<raid_set_state>();
        st->key = key;
    }
    st->handles++;
    return st;
}

void raid_set_count_writer(raid_set_state *st) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    st->writers++;
}

std::shared_ptr<raid_set_state> raid_set_ref(raid_set_state *st) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    auto it = sets().find(st->key);
    return it != sets().end() && it->second.get() == st ? it->second : nullptr;
}

bool raid_set_count_out(raid_set_state *st, bool writer) {
    // Under st->mu, so that deciding to be the last writer and counting the writer out are one
    // step for the marks.
    std::lock_guard<std::mutex> m(st->mu);
    std::lock_guard<std::mutex> g(g_sets_mu);
    st->handles--;
    return writer && --st->writers == 0;
}

bool raid_set_no_writer(raid_set_state *st) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    return st->writers == 0;
}

void raid_set_drop(raid_set_state *st) {
    std::shared_ptr<raid_set_state> keep; // freed after the registry's lock is left
    std::lock_guard<std::mutex> g(g_sets_mu);
    if (st->handles > 0) return;
    auto it = sets().find(st->key);
    if (it != sets().end() && it->second.get() == st) {
        keep = it->second;
        sets().erase(it);
    }
}
