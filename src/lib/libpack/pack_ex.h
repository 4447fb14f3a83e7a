// Codec registry: single blocks compressed by a named, numbered codec ("none" 0, "lz4" 1).
#pragma once

#include <cstddef>
#include <cstdint>

struct zcomp_codec {
    const char *name;
    int32_t id;
    void *(*open)();
    void (*close)(void *state);
    int (*compress)(void *state, const void *src, uint32_t len, void *dst, uint32_t cap);
    int (*decompress)(void *state, const void *src, uint32_t zlen, void *dst, uint32_t cap);
};

struct zcomp_handle {
    const zcomp_codec *codec;
    void *state;
};

enum : int32_t {
    ZCOMP_NONE = 0,
    ZCOMP_LZ4 = 1,
};

constexpr uint32_t ZCOMP_NAME_MAXN = 16;

// Pack context, embedded in its owner and zero-initialised.
struct zcomp_ex {
    zcomp_handle *handle;
    void *buf; // page-aligned scratch buffer
    size_t buf_size;
    uint32_t reserved;
    int32_t pack_type; // codec id: input when method is empty, the opened codec's id afterwards
    char method[ZCOMP_NAME_MAXN];
};

int zcomp_init() noexcept;
// Largest compressed size of n bytes; 0 above the LZ4 input limit.
uint32_t zcomp_bound(uint32_t n) noexcept;
zcomp_handle *zcomp_open(const char *name, void *arg) noexcept;
zcomp_handle *zcomp_open(const char *name) noexcept;
zcomp_handle *zcomp_open_id(int32_t id, void *arg) noexcept;
zcomp_handle *zcomp_open_id(int32_t id) noexcept;
void zcomp_close(zcomp_handle *h) noexcept;
int32_t zcomp_id(const zcomp_handle *h) noexcept;
int zcomp_pack(zcomp_handle *h, const void *src, uint32_t len, void *dst, uint32_t cap) noexcept;
int zcomp_unpack(zcomp_handle *h, const void *src, uint32_t zlen, void *dst, uint32_t cap) noexcept;

int zcomp_open_ex(zcomp_ex *ctx) noexcept;
int zcomp_close_ex(zcomp_ex *ctx) noexcept;
int zcomp_pack_ex(zcomp_ex *ctx, const void *src, uint32_t len, void *dst, uint32_t cap) noexcept;
int zcomp_unpack_ex(zcomp_ex *ctx, const void *src, uint32_t zlen, void *dst,
                    uint32_t cap) noexcept;
void *zcomp_alloc_align_pagesize(zcomp_ex *ctx, size_t size) noexcept;
// Decompresses into the scratch buffer of exactly size bytes and hands it back through out.
int zcomp_unpack_ex_align(zcomp_ex *ctx, const void *src, uint32_t zlen, void **out,
                          uint32_t size) noexcept;
