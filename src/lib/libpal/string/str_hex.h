// Lower-case hexadecimal text of bytes and its decoders (plain, separated, '?' patterns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// 0..15 for a hex digit of either case, else -1.
int pl_hex_value(int ch) noexcept;

// Hex and a NUL into out; false (out "") when out_size is not above 2 x len.
bool str_bin_encode_hex_buf(const void *data, size_t len, char *out, size_t out_size) noexcept;
// len -1 means strlen. 2 x len, or with out NULL the size needed (2 x len + 1); -1 when
// out_size is not above 2 x len.
ssize_t str_bin_encode_hex(const void *data, ssize_t len, char *out, size_t out_size) noexcept;
// The hex text in a new block, or NULL.
char *str_bin_encode_hex_dup(const void *data, ssize_t len) noexcept;
char *str_text_encode_hex_dup(const char *text) noexcept;

// Pairs of digits to bytes (and a NUL with add_nul). The byte count (without the NUL); with
// out NULL the size needed; -1 for an odd length, a bad digit or a too small out.
ssize_t str_hex_decode_bin(const char *hex, bool add_nul, void *out, size_t out_size) noexcept;
// Decoded bytes in a new block (a NUL follows them), the count to *len; NULL on error.
void *str_hex_decode_dup(const char *hex, size_t *len) noexcept;
// Removes spaces, tabs, CR and LF from hex in place, then str_hex_decode_dup.
void *str_hex_decode_dup_clean(char *hex, size_t *len) noexcept;
// The decoded bytes with a NUL in a new block, or NULL.
char *str_hex_decode_str(const char *hex) noexcept;
// Decodes hex; the text must have an even non-zero length; raw: as it is, else the two
// characters of every pair swapped and all of them decimal digits. New block or NULL.
char *str_hex_decode_swap_pairs(const char *hex, bool raw) noexcept;
// Decodes pairs while two characters remain; false on a bad digit or a full out; else the
// count to *nbytes and true when count was even.
bool str_hex_to_bin(const char *hex, size_t count, void *out, size_t out_size,
                    size_t *nbytes) noexcept;
// Pairs with any of " -.:_" between them; the byte count or -1.
ssize_t str_hex_decode_seps(const char *text, size_t len, void *out, size_t out_size) noexcept;
// Pairs adjacent or separated by exactly sep (0 for none); out holds strlen(text) / 2 bytes.
// 0 when the text ends after a complete pair (or is empty or NULL), 1 when malformed.
int str_hex_decode_sep(const char *text, char sep, void *out) noexcept;
// Pairs give a byte and mask '_', '?' gives 0 and mask '?'. The number of positions (only
// counted when both outputs are NULL), or -1. The mask is not terminated.
ssize_t str_hex_pattern_decode(const char *pattern, void *bytes, char *mask) noexcept;
// The same into two new blocks (the mask terminated); 0 or -1.
int str_hex_pattern_decode_dup(const char *pattern, uint8_t **bytes, size_t *count,
                               char **mask) noexcept;
