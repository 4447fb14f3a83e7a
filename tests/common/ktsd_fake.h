// The remote file test server (tests/libktcli/ktsd_fake.py) run in the background: its port,
// its request log, and the test certificates for its TLS mode.
#pragma once

#include <string>
#include <vector>

#include "common/test_util.h"
#include "common/tls_peer.h"

namespace test_util {

class ktsd_fake {
  public:
    // args: the server's switches (see the script), e.g. "--ver 1.6.3 --file /d=4096".
    explicit ktsd_fake(const std::string &args, const std::string &log_path)
        : log_(log_path),
          proc_(python() + " " +
                shq(std::string(KTBD_TEST_DATA).substr(0, std::string(KTBD_TEST_DATA).rfind('/')) +
                    "/libktcli/ktsd_fake.py") +
                " --log " + shq(log_path) + " " + args) {
        std::string l = proc_.wait_line("PORT ");
        port_ = l.empty() ? 0 : atoi(l.c_str() + l.find("PORT ") + 5);
    }
    int port() const { return port_; }
    // Request lines logged so far ("CMD <code> k=v ...").
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_all(log_));
        std::string l;
        while (std::getline(in, l))
            out.push_back(l);
        return out;
    }
    // Logged requests whose line starts with prefix.
    std::vector<std::string> matching(const std::string &prefix) const {
        std::vector<std::string> out;
        for (auto &l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }
    // Waits until count requests starting with prefix were logged (the server logs a request
    // before it answers, and a logout that gets no answer only when it reads it); false when
    // none came within limit_ms.
    bool wait_for(const std::string &prefix, size_t count = 1, int limit_ms = 30000) const {
        return wait_file_written(
            log_, [&] { return matching(prefix).size() >= count; }, proc_.pid(), limit_ms);
    }
    void clear_log() const { write_all(log_, ""); }
    // The data the last logged context (8) or file (20) ioctl of the code carried, as text
    // without its final NUL; "<none>" when there was none.
    std::string sent_text(int cmd, int code) const {
        auto l = matching("DATA " + std::to_string(cmd) + " " + std::to_string(code) + " ");
        if (l.empty()) return "<none>";
        std::string hex = l.back().substr(l.back().rfind(' ') + 1), out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        if (!out.empty() && out.back() == '\0') out.pop_back();
        return out;
    }
    const std::string &output() const { return proc_.output(); }

  private:
    std::string log_;
    child_proc proc_;
    int port_ = 0;
};

} // namespace test_util
