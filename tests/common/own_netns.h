// A network namespace of the test's own for the calling thread and every process it starts
// from then on (the ktbd child, the peers run through the shell): the loopback interface up and
// a pair of virtual Ethernet interfaces joined to each other, so that a test can use addresses
// of this host beyond the loopback address without touching the machine's own network. The
// namespace forwards IPv6 like a router (so the kernel keeps the subnet-router anycast address of
// each prefix here) and takes a whole IPv4 range as local, neither listed as an interface's
// address.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/test_util.h"

namespace test_util {

class own_netns {
  public:
    // The ends of the pair and their addresses: end A holds V4 and LINK_A, end B holds LINK_B.
    static constexpr const char *END_A = "kt56a";
    static constexpr const char *END_B = "kt56b";
    static constexpr const char *V4 = "198.18.56.1"; // a benchmarking address, never routed
    static constexpr const char *LINK_A = "fe80::a";
    static constexpr const char *LINK_B = "fe80::b";
    // End A's unique local prefix (PREFIX_A/64) and its subnet-router anycast address.
    static constexpr const char *PREFIX_A = "fd10::1";
    static constexpr const char *ANYCAST_A = "fd10::";
    // An address of the range routed to this host as its own (a local route, no interface's).
    static constexpr const char *LOCAL_RANGE_V4 = "198.18.57.7";

    own_netns() {
        old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (old_ < 0 || unshare(CLONE_NEWNET) != 0) {
            why_ = "no network namespace of its own (root and unshare(2) needed)";
            return;
        }
        entered_ = true;
        int st = -1;
        why_ = run(std::string("{ sysctl -q -w net.ipv6.conf.all.forwarding=1 && ip link set lo "
                               "up && ip link add ") +
                       END_A + " type veth peer name " + END_B + " && ip link set " + END_A +
                       " up && ip link set " + END_B + " up && ip addr add " + V4 + "/32 dev " +
                       END_A + " && ip -6 addr add " + LINK_A + "/64 dev " + END_A +
                       " nodad && ip -6 addr add " + LINK_B + "/64 dev " + END_B +
                       " nodad && ip -6 addr add " + PREFIX_A + "/64 dev " + END_A +
                       " nodad && ip route add local 198.18.57.0/24 dev lo; } 2>&1",
                   &st);
        if (st == 0)
            why_.clear();
        else if (why_.empty())
            why_ = "ip failed";
    }
    ~own_netns() {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        // The namespace goes with the last process in it; the thread returns to its own.
        if (entered_) setns(old_, CLONE_NEWNET);
        if (old_ >= 0) close(old_);
    }
    own_netns(const own_netns &) = delete;
    own_netns &operator=(const own_netns &) = delete;

    // Empty when the namespace is ready, else why not.
    const std::string &why_not() const { return why_; }

    // Makes end B another host: a namespace of its own (held by a child process until the end)
    // with REMOTE_V4, on the same link as V4. Empty when done, else why not.
    static constexpr const char *REMOTE_V4 = "198.18.56.2";
    std::string make_remote() {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return "pipe";
        holder_ = fork();
        if (holder_ == 0) {
            char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        bool ok = holder_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        if (!ok) return "no namespace for the other host";
        int st = -1;
        std::string out =
            run("{ ip link set " + std::string(END_B) + " netns " + std::to_string(holder_) +
                    " && ip route add " + REMOTE_V4 + "/32 dev " + END_A + " && " +
                    on_remote("ip link set lo up") + " && " +
                    on_remote(std::string("ip addr add ") + REMOTE_V4 + "/24 dev " + END_B) +
                    " && " + on_remote(std::string("ip link set ") + END_B + " up") + "; } 2>&1",
                &st);
        return st == 0 ? "" : out.empty() ? "ip failed" : out;
    }
    // A shell command line run on the other host.
    std::string on_remote(const std::string &cmd) const {
        return "nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net " + cmd;
    }

  private:
    int old_ = -1;
    bool entered_ = false;
    pid_t holder_ = -1;
    std::string why_;
};

} // namespace test_util
