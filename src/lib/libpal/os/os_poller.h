// Readiness poller with a wake-up pair, the single-socket wait and whole-buffer transfers.
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"

struct os_poller;

enum : int32_t {
    OS_POLLER_OBJECT_SOCKET = 1,
    OS_POLLER_OBJECT_PROC = 3, // not accepted
};

struct os_poller_object {
    int32_t type;
    int32_t handle; // descriptor plus 1
};

enum : uint32_t {
    OS_POLLER_EVENT_READ = 1,
    OS_POLLER_EVENT_WRITE = 2,
    OS_POLLER_EVENT_ONESHOT = 0x20,
    OS_POLLER_EVENT_ERROR = 0x200, // delivered only: a pending socket error
};

constexpr uint16_t OS_POLLER_TYPE_SELECT = 5;
constexpr uint32_t OS_POLLER_OBJECT_MAX = 1024;
constexpr uint32_t OS_POLLER_EVENT_MAX = 512;

typedef void (*os_poller_func)(os_poller *p, const os_poller_object *obj, uint32_t events,
                               void *user);

// Operations of one implementation, in this order.
struct os_poller_ops {
    void (*exit)(os_poller *p);
    void (*kill)(os_poller *p);
    void (*spak)(os_poller *p);
    int32_t (*wait)(os_poller *p, os_poller_func func, int32_t timeout_ms);
    bool (*insert)(os_poller *p, const os_poller_object *obj, uint32_t events, void *user);
    bool (*remove)(os_poller *p, const os_poller_object *obj);
    bool (*modify)(os_poller *p, const os_poller_object *obj, uint32_t events, void *user);
    void (*attach)(os_poller *p);
};

os_poller *os_poller_init(int32_t priv) noexcept;
void os_poller_exit(os_poller *p) noexcept;
void os_poller_kill(os_poller *p) noexcept; // the running wait returns -1
void os_poller_spak(os_poller *p) noexcept; // the running wait returns after its pass
int32_t os_poller_priv(const os_poller *p) noexcept;
uint16_t os_poller_type(const os_poller *p) noexcept;
bool os_poller_support(const os_poller *p, uint32_t events) noexcept;
bool os_poller_insert(os_poller *p, const os_poller_object *obj, uint32_t events,
                      void *user) noexcept;
bool os_poller_modify(os_poller *p, const os_poller_object *obj, uint32_t events,
                      void *user) noexcept;
bool os_poller_remove(os_poller *p, const os_poller_object *obj) noexcept;
// Events delivered, 0 on time-out / "p" wake-up / interruption, -1 on "k" wake-up or error.
int32_t os_poller_wait(os_poller *p, os_poller_func func, int32_t timeout_ms) noexcept;
void os_poller_attach(os_poller *p) noexcept;
// Number of watched objects (the wake-up receiver included).
uint32_t os_poller_count(const os_poller *p) noexcept;

// Ready bits (1 readable, 2 writable), 0 on time-out, -1 on error (ECONNREFUSED in errno).
int32_t os_socket_wait(int32_t handle, uint32_t events, int32_t timeout_ms) noexcept;
bool os_socket_recv_all(os_socket s, void *buf, uint32_t len) noexcept;
bool os_socket_send_all(os_socket s, const void *buf, uint32_t len) noexcept;
