// Projects that name devices which are projects again, as a client (or another user writing
// files a client then names) can make them: each kind of open made inside an open naming
// itself, chains of write-cache and of jbod projects, and the texts they are written from.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace test_util {

// How deep the block layer lets opens nest (the outermost one included).
constexpr int NESTED_DEPTH_BOUND = 8;
// The text that names that bound in a refusal.
inline std::string nested_depth_refusal() {
    return "opens nested more than " + std::to_string(NESTED_DEPTH_BOUND) + " deep under [";
}

inline std::string wcache_project(const std::string &raw, const std::string &cache) {
    return "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=" + raw + "\ncache_file=" + cache +
           "\n";
}

inline std::string raid_raw_project(const std::string &level,
                                    const std::vector<std::string> &members,
                                    const std::string &padding = "") {
    std::string s =
        "[base]\ntype=raid_raw\n[raid_conf]\ntype=" + level + "\nchunk=64K\n" + "[raid_dlist]\n";
    for (size_t i = 0; i < members.size(); i++)
        s += std::to_string(i) + "=" + members[i] + "\n";
    return s + padding;
}

inline std::string raid_mdadm_project(const std::vector<std::string> &members) {
    std::string s = "[base]\ntype=raid_mdadm\n[raid_dlist]\n";
    for (size_t i = 0; i < members.size(); i++)
        s += std::to_string(i) + "=" + members[i] + "\n";
    return s;
}

// The most a project may hold (the bound on a file read whole for a client).
constexpr size_t PROJECT_BYTES_MAX = 2u << 20;

// A short name of letters for i (a, b, ..., Z, ba, bb, ...): a key that names no member.
inline std::string letters_key(size_t i) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr size_t n = sizeof letters - 1;
    std::string k;
    do {
        k.insert(k.begin(), letters[i % n]);
        i /= n;
    } while (i);
    return k;
}

// A jbod project over member whose member list holds, besides the member, keys lines more keys
// that name none ("key=" with an empty value): its reader lists every one of them.
inline std::string many_keys_project(const std::string &member, size_t keys) {
    std::string s = raid_raw_project("jbod", {member});
    for (size_t i = 0; i < keys; i++)
        s += letters_key(i) + "=\n";
    return s;
}

// A jbod project over member padded with line(i) for i = 0, 1, ... to just under
// PROJECT_BYTES_MAX, cut at a line's end.
template <class Line> std::string padded_project(const std::string &member, Line line) {
    std::string s = raid_raw_project("jbod", {member});
    for (size_t i = 0; s.size() < PROJECT_BYTES_MAX - 4096; i++)
        s += line(i);
    s.resize(s.rfind('\n', PROJECT_BYTES_MAX - 4096) + 1);
    return s;
}

// A plain image of 1 MiB in dir, the device a chain ends in; its name in dir.
inline std::string nested_plain_image(const std::string &dir) {
    write_all(dir + "/m.img", std::string(1 << 20, 'm'));
    return "m.img";
}

// A project in dir that names itself through one kind of open; its path.
struct self_naming_kind {
    const char *what;
    std::string (*text)(const std::string &self, const std::string &image);
};

inline const std::vector<self_naming_kind> &self_naming_kinds() {
    static const std::vector<self_naming_kind> kinds = {
        {"a write cache over itself",
         [](const std::string &self, const std::string &) {
             return wcache_project(self, "c1.cache");
         }},
        {"a write cache over a window of itself",
         [](const std::string &self, const std::string &) {
             return wcache_project(self + "?vol_idx=1", "c1.cache");
         }},
        {"a jbod of itself", [](const std::string &self,
                                const std::string &) { return raid_raw_project("jbod", {self}); }},
        {"a jbod of a window of itself",
         [](const std::string &self, const std::string &) {
             return raid_raw_project("jbod", {self + "?vol_idx=1"});
         }},
        {"a raid1 with itself as second member",
         [](const std::string &self, const std::string &image) {
             return raid_raw_project("raid1", {image, self});
         }},
        {"an md set listing itself",
         [](const std::string &self, const std::string &) { return raid_mdadm_project({self}); }},
    };
    return kinds;
}

// Writes the project of kind k as dir/p1.kti (and the image it may name); its path.
inline std::string plant_self_naming(const std::string &dir, const self_naming_kind &k) {
    const std::string image = nested_plain_image(dir);
    write_all(dir + "/p1.kti", k.text("p1.kti", image));
    return dir + "/p1.kti";
}

// n projects c0.kti ... in dir, project i made by text(the next one's name, i), the last over
// the plain image. The first's path.
template <class Text> std::string plant_chain(const std::string &dir, int n, Text text) {
    const std::string image = nested_plain_image(dir);
    for (int i = 0; i < n; i++) {
        const std::string next = i + 1 < n ? "c" + std::to_string(i + 1) + ".kti" : image;
        write_all(dir + "/c" + std::to_string(i) + ".kti", text(next, i));
    }
    return dir + "/c0.kti";
}

// n write-cache projects in dir, each over the next: opening the first nests n + 1 opens.
inline std::string plant_wcache_chain(const std::string &dir, int n) {
    return plant_chain(dir, n, [](const std::string &next, int i) {
        return wcache_project(next, "c" + std::to_string(i) + ".cache");
    });
}

// n one-member jbod projects in dir, each member the first partition of the next. Each project
// past the first nests two opens (the partition table read and the member itself), so opening
// the first nests 2n + 1.
inline std::string plant_jbod_window_chain(const std::string &dir, int n) {
    return plant_chain(dir, n, [](const std::string &next, int) {
        return raid_raw_project("jbod", {next + "?vol_idx=1"});
    });
}

// A tree of 16 jbod projects under one, each jbod of 16 raid1 projects over two sparse 1 MiB
// images of their own; every project but the top is padded with keys to just under 2 MiB, the
// most a project may hold, so that each costs its reader a parse. The top's path.
inline std::string plant_padded_tree(const std::string &dir) {
    constexpr int kFan = 16;
    constexpr size_t kProjectMax = 2u << 20;
    std::string keys = "[pad]\n";
    for (int i = 0; keys.size() < kProjectMax; i++) {
        char line[32];
        snprintf(line, sizeof line, "k%07d=v\n", i);
        keys += line;
    }
    // Room for the project's own lines, cut at a line's end.
    keys.resize(keys.rfind('\n', kProjectMax - 4096) + 1);
    std::vector<std::string> jbods;
    for (int j = 0; j < kFan; j++) {
        std::vector<std::string> sets;
        for (int r = 0; r < kFan; r++) {
            const std::string id = std::to_string(j) + "_" + std::to_string(r);
            std::vector<std::string> members;
            for (const char *m : {"a", "b"}) {
                members.push_back("m" + id + m + ".img");
                const std::string image = dir + "/" + members.back();
                write_all(image, "");
                std::filesystem::resize_file(image, 1 << 20);
            }
            sets.push_back("r" + id + ".kti");
            write_all(dir + "/" + sets.back(), raid_raw_project("raid1", members, keys));
        }
        jbods.push_back("j" + std::to_string(j) + ".kti");
        write_all(dir + "/" + jbods.back(), raid_raw_project("jbod", sets, keys));
    }
    write_all(dir + "/top.kti", raid_raw_project("jbod", jbods));
    return dir + "/top.kti";
}

} // namespace test_util
