// Base64 in the standard form (A-Z a-z 0-9 + /, '=' padding) and a URL-safe form
// ('-' '_', ',' padding). Decoding accepts both alphabets and both paddings.
#pragma once

#include <cstddef>
#include <cstdint>

// Encoded size of n bytes including the NUL.
#define PL_BASE64_ENCODE_LEN(n) ((((size_t)(n) + 2) / 3) * 4 + 1)

// The text length written (a multiple of 4, without the NUL), or -1 when an argument is NULL,
// the input is longer than 0x3ffffffe bytes or out_size is not above the encoded length.
int str_base64_encode_imp(const void *in, size_t len, char *out, size_t out_size,
                          bool url) noexcept;
int str_base64_encode(const void *in, size_t len, char *out, size_t out_size) noexcept;
int str_base64_encode_url(const void *in, size_t len, char *out, size_t out_size) noexcept;
// Encodes strlen(text) + 1 bytes (the NUL is part of the data) into out (set to "" first).
// Returns out.
char *str_base64_encode_buf_imp(char *out, const char *text, size_t out_size, bool url) noexcept;
char *str_base64_encode_str(const char *text, char *out, size_t out_size) noexcept;
char *str_base64_encode_str_url(const char *text, char *out, size_t out_size) noexcept;
// The text in a new zeroed block of PL_BASE64_ENCODE_LEN(len) bytes; NULL on failure.
char *str_base64_encode_dup(const void *in, size_t len) noexcept;
char *str_base64_encode_dup_url(const void *in, size_t len) noexcept;
// Standard Base64 of strlen(text) bytes (no NUL); out "" when it does not fit. Returns out.
char *str_base64_encode_text(const char *text, char *out, size_t out_size) noexcept;

// Bytes written, or -1. A NUL is written after the bytes whenever out has room for it.
int str_base64_decode(const char *text, void *out, size_t out_size) noexcept;
// Decoded bytes in a new block (with a NUL after them), the count to *len; NULL on error.
void *str_base64_decode_alloc(const char *text, size_t *len) noexcept;
// Decodes into out and terminates it; out "" when the text is invalid or the bytes and the
// NUL do not fit. Returns out.
char *str_base64_decode_buf(const char *text, char *out, size_t out_size) noexcept;
